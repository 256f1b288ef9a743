// Result records read by the setup, settings, overview, card and pack screens.
import type { RelayMiss } from '../reach';
import type { Readiness } from '../types';

export interface IdentityStatus {
  exists: boolean; pubkey: string | null; npub: string | null; did: string | null;
  label: string | null; createdAt: string | null; keystorePath: string;
}
export interface IdentityCreated { status: IdentityStatus; nsec: string; recoveryHint: string }
export interface Completeness { filled: number; total: number; missing: string[] }
export interface ReadinessCounts {
  relaysWrite: number; profilesIndexed: number; requestsOutgoing: number; requestsIncomingPending: number;
  grantsReceived: number; grantsIssuedActive: number; packSections: number; events: number;
  published: boolean; companyCard: boolean;
}
export interface FullReadiness extends Readiness {
  requiredDone?: number; requiredTotal?: number;
  profile?: Completeness; company?: Completeness; counts?: ReadinessCounts;
}
export interface AutolockInfo { default: number; max: number; min: number; seconds: number }
export interface RelayView {
  id: number; url: string; read: boolean; write: boolean; status: string; latencyMs: number | null; lane: string;
}
export interface ProfileView {
  did: string | null; headline: string; about: string; roles: string; skills: string; location: string;
  remote: boolean; salary: string; experienceYears: number; education: string; employment: string;
  schedule: string; relocation: boolean; languages: string; extras: string; updatedAt: string | null;
}
export type ProfileInput = Omit<ProfileView, 'did' | 'updatedAt'>;
export interface CompanyView {
  name: string; legalName: string; industry: string; about: string; website: string; domain: string;
  inn: string; size: string; cities: string; workFormat: string; directions: string; benefits: string;
  salaryRange: string; remote: boolean; updatedAt: string | null;
}
export type CompanyInput = Omit<CompanyView, 'updatedAt'>;
export interface RelayPublishResult {
  url: string; publishOk: boolean; publishMessage: string; readBackId: string | null;
  readBackVerified: boolean; latencyMs: number;
}
export interface PowInfo {
  bits: number; miningMs: number; cached: boolean; attempts: number; detectedBits: number | null; note: string;
}
export interface MergeConflict { card: string; field: string; local: string; remote: string; kept: string }
export interface MergeReport {
  applied: boolean; baseKnown: boolean; remoteEventId: string | null; remoteCreatedAt: string | null;
  takenFromRemote: string[]; conflicts: MergeConflict[]; summary: string;
}
export interface CardPublishResult {
  event: { id: string }; relays: RelayPublishResult[]; publishedCount: number; readBackCount: number;
  summary: string; pow: PowInfo; merge: MergeReport | null;
}
export interface OwnCardEvent { relay: string; id: string; createdAt: number; verified: boolean; matchesLast: boolean; content: string }
export interface OwnCardFetchResult {
  pubkey: string; npub: string; relaysOk: number; relaysTotal: number; events: OwnCardEvent[]; summary: string;
  unanswered?: RelayMiss[];
}
export interface CardFillReport {
  source: string; eventId: string | null; createdAt: string | null; workerFilled: boolean; companyFilled: boolean;
  workerSkipped: boolean; companySkipped: boolean; summary: string;
}
export interface PausedCards { sides: string[]; pausedAt: string | null }
export interface CardDeleteResult {
  side: string; workerDeleted: boolean; companyDeleted: boolean; indexDeleted: boolean;
  replacementEventId: string | null; replacementPublished: number; replacementError: string | null;
  kind5EventId: string | null; kind5Published: number; kind5Error: string | null; kind5Targets: string[]; summary: string;
}
export interface CardSummaryResult { summary: string }
export interface CardPauseResult extends CardSummaryResult { replacementPublished: number; kind5Published: number }
export interface CardResumeResult extends CardSummaryResult { published: number; error: string | null }
export interface BundleExportResult {
  path: string; bytes: number; pubkey: string; npub: string; hasWorker: boolean; hasCompany: boolean; summary: string;
}
export interface BundleImportResult {
  path: string; sourcePubkey: string; sameIdentity: boolean; workerImported: boolean; companyImported: boolean;
  workerSkipped: boolean; companySkipped: boolean; exportedAt: string; summary: string;
}
export interface ManifestSection { id: string; title: string; size: number; hash: string; filesCount?: number; bytes?: number; hasPhoto?: boolean }
export interface PackManifest { v: string; id: string; updatedAt: string; sections: ManifestSection[] }
// `error`: why a pack file that is there cannot be read (left out when none).
export interface PackStatus { exists: boolean; packId: string | null; updatedAt: string | null; sections: ManifestSection[]; path: string; error?: string }
export interface PackSectionView { id: string; title: string; content: string }
export interface PackRotateReport {
  rotatedSections: string[]; rotatedFiles: number; rotatedChunks: number; revokedGrants: number; manifest: PackManifest;
}
export interface StoreDescriptor { kind: string; [k: string]: unknown }
export interface FileEntryView { id: string; kind: string; name: string; mime: string; size: number; chunks: number; state: string }
export interface StorageReport { files: number; bytes: number; store: StoreDescriptor | null; photo: FileEntryView | null; rows: FileEntryView[] }
export interface FileEntry { id: string; kind: string; name: string; mime: string; size: number; chunks: string[] }
export interface PublicPhoto { dataUrl: string; bytes: number; width: number; height: number; sourceSha256: string; enabled: boolean }
export interface BlobStatus { configured: boolean; hasSecretKey?: boolean; hasToken?: boolean; store?: StoreDescriptor }
export interface UploadReport { files: number; chunks: number; uploaded: number; skipped: number; bytes: number; store: string; workers: number }
export interface NodeInfo { name: string; version: string; schema: number; dbPath: string }
export interface RateLimitInfo { default: number; max: number; rateLimitKbps: number }
export interface RelayTimeouts {
  defaultFastMs: number; defaultSlowMs: number; fastMs: number; max: number; min: number; slowMs: number; sumMs: number;
}
export interface GcReport {
  scanned: number; kept: number; removed: number; bytesFreed: number; skippedYoung: number;
  missing?: number; errors: string[]; dryRun: boolean; skippedReason?: string | null;
}
export interface GrantView {
  id: string; role: string; peer: string; peerNpub: string; npub: string; scope: string[]; state: string;
  expiresAt: string; createdAt: string; packId: string; eventId: string; files: string[];
}
export interface OutgoingRequestView {
  id: string; candidate: string; candidateNpub: string; scope: string[]; purpose: string; state: string;
  createdAt: string; expiresAt: number; grantId: string | null;
}
export interface SyncReport { summary: string; relays: { url: string; error: string | null }[] }
