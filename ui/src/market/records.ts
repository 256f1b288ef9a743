// Result records that these screens read.
export interface ModerationEntry { operator: string; action: string; reason: string; until: number; relay: string; eventId: string }
export interface QualificationView {
  eventId: string; subject: string; issuer: string; issuerName: string; issuerDomain: string; qtype: string;
  title: string; tags: string[]; issuedAt: number; validUntil: number; expired: boolean; trusted: boolean; relay: string;
}
export interface SearchHit {
  pubkey: string; npub: string; did: string | null; headline: string; about: string; roles: string[]; skills: string[];
  location: string; remote: boolean; salary: string; createdAt: number; relay: string; eventId: string; verified: boolean;
  moderation: ModerationEntry[]; rank: number | null; pictureRef: string | null; matchMode: string;
  qualifications: QualificationView[]; side: string; rating: number | null; ratingCount: number; quality: number | null; newcomer: boolean;
}
export interface CardDetail { hit: SearchHit; raw: string | null }
export interface DirectoryStats { profiles: number; moderation: number; qualifications: number; lastSyncAt: string | null }
export interface RelaySyncResult {
  url: string; profiles: number; pruned: number; moderation: number; qualifications: number; statusLists: number;
  ratings: number; error: string | null; latencyMs: number;
}
export interface SyncReport { relays: RelaySyncResult[]; profilesTotal: number; summary: string }
export interface HiddenProfile { pubkey: string; npub: string; headline: string; until: number; reason: string; createdAt: string }
export interface OutgoingRequestView {
  id: string; candidate: string; candidateNpub: string; scope: string[]; purpose: string; state: string;
  createdAt: string; expiresAt: number; grantId: string | null;
}
export interface AccessRequestView {
  id: string; fromPubkey: string; npub: string; scope: string[]; purpose: string; state: string;
  createdAt: string; expiresAt: number; eventId: string;
}
export interface GrantView {
  id: string; role: string; peer: string; peerNpub: string; npub: string; scope: string[]; state: string;
  expiresAt: string; createdAt: string; packId: string; eventId: string; files: string[]; ranges: Record<string, [number, number]>;
  requestId?: string;
}
export interface PublishSummary {
  okCount: number; total: number; readBack: number; summary: string;
  relays?: { url: string; publishOk: boolean; publishMessage: string }[];
  filesWarning?: string;  // an approval's files that no store holds
}
export interface PackSectionView { id: string; title: string; content: string }
export interface FileEntryView { id: string; kind: string; name: string; mime: string; size: number; chunks: number; state: string }
export interface StorageReport { files: number; bytes: number; photo: FileEntryView | null; rows: FileEntryView[] }
export interface ChatMessageView {
  id: string; peer: string; peerNpub: string; direction: string; text: string; createdAt: string;
  eventId: string; read: boolean; expiresAt: number;
  warnings?: string[];  // chat_send: each relay that did not take the message
}
export interface ConversationSummary { peer: string; npub: string; lastText: string; lastAt: string; lastDirection: string; unread: number }
export interface WatchRelayStatus { url: string; state: string; message: string; lastEventAt: string | null }
export interface WatchStatus { running: boolean; relays: WatchRelayStatus[]; lastEventAt: string | null; startedAt: string | null }
export interface OrderView {
  id: string; role: string; peer: string; title: string; price: string; currency: string; status: string;
  deadline: string | null; createdAt: string; demo: boolean;
}
export interface TrustComponent { label: string; value: number | null; max: number | null; hint: string }
export interface TrustSnapshot { score: number; level: string; components: TrustComponent[]; note: string }
export interface TrustEventView { id: string; subject: string; kind: string; weight: number | null; note: string; createdAt: string; demo: boolean }
export interface RatingView {
  eventId: string; subject: string; rater: string; rating: number | null; note: string; orderRef: string;
  createdAt: number; relay: string; verified: boolean; weight: number | null;
}
export interface PendingRating { subject: string; orderRef: string; commit: string; rating: number | null; note: string; revealAfter: number; createdAt: number }
export interface RelayView { id: number; url: string; read: boolean; write: boolean; status: string; latencyMs: number | null; lane: string }
export interface ProfileView {
  did: string | null; headline: string; about: string; roles: string; skills: string; location: string; remote: boolean;
  salary: string; experienceYears: number; education: string; employment: string; schedule: string; relocation: boolean;
  languages: string; extras: string; updatedAt: string | null;
}
export interface AiConfigView { hasKey: boolean; keyHint: string; model: string; baseUrl: string; proxy: string }
export interface AiReply { content: string; model: string; promptTokens: number; completionTokens: number; totalTokens: number; elapsedMs: number }
export interface AiProfileResult {
  headline: string; about: string; roles: string[]; skills: string[]; salary: string; location: string; tips: string[];
  raw: string; model: string; totalTokens: number; elapsedMs: number;
}
export interface AiJobResult {
  matchPercent: number; summary: string; mustHave: string[]; gaps: string[]; coverLetter: string;
  raw: string; model: string; totalTokens: number; elapsedMs: number;
}
export interface AiSearchResult { planQuery: string; planRemoteOnly: boolean; planLocation: string; explain: string; hits: SearchHit[]; reply: AiReply }
