// Result records the frame reads.
export interface LockStatus { keystore: boolean; npub: string | null; pubkey: string | null; unlocked: boolean }
export interface UiPrefs {
  role: string | null; roleLabel: string; roleSetAt: string | null; wizardDone: boolean;
  wizardStep: number; wizardSteps: number; wizardRole: string | null; existingNode: boolean;
  keystore: boolean; npub: string | null; profileHeadline: string;
}
export interface NotifySettings { desktop: boolean; chat: boolean; requests: boolean; quals: boolean; sound: boolean }
export interface NodeOverview {
  info: { name: string; version: string; schema: number; dbPath: string };
  relays: { total: number; online: number; read: number; write: number };
  counts: { events: number; inboxUnread: number; chatUnread: number; ordersActive: number; ordersCompleted: number; grantsActive: number; trustEvents: number; packFiles: number };
  trust: { score: number; level: string; note: string };
}
export interface ReadinessItem { id: string; title: string; hint: string; done: boolean; optional: boolean; view: string; action: string }
export interface Readiness {
  role: string; roleLabel: string; items: ReadinessItem[]; done: number; total: number;
  percent: number; next: string | null; nextHint: string;
}
export interface AppEvent { kind: string; title: string; body: string; peer: string; at: string }
// A row of `inbox_list`: what lights the unread counts of the header and the side bar.
export interface InboxRow { id: string; from: string; kind: string; preview: string; read: boolean; receivedAt: string }
