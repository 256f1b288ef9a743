// How grants read on the access screens: their state, the files they give, and the grant that
// answered an incoming request.
import type { AccessRequestView, GrantView } from './records';

// "revoking": the pack's keys are being changed by another program, and the grant is withdrawn
// once they are.
const STATES: Record<string, string> = {
  active: 'активен', revoked: 'отозван', revoking: 'отзывается: ключи пакета меняются', pending: 'не опубликован',
  expired: 'истёк',
};

// An active grant whose end has passed reads as ended.
export function grantState(g: GrantView, now = Date.now()): string {
  const end = Date.parse(g.expiresAt);
  if (g.state === 'active' && Number.isFinite(end) && end > 0 && end < now) return 'истёк';
  return STATES[g.state] ?? g.state;
}

// A grant with a file part names its files; one that carries the files section gives them all.
export function grantFiles(g: GrantView): string {
  if (g.files.length > 0) {
    const partial = Object.keys(g.ranges ?? {}).length;
    return `файлов: ${g.files.length}` + (partial > 0 ? ` · частично: ${partial}` : '');
  }
  return g.scope.includes('files') ? 'все файлы' : 'без файлов';
}

// The issued grant that answered a request: the one the node recorded for it (the newest, when
// the request was approved again), else, for grants issued before that record existed, the
// newest unrecorded grant to that requester issued since the request came. `issued` is newest first.
export function grantOfRequest(r: AccessRequestView, issued: GrantView[]): GrantView | undefined {
  const linked = issued.find((g) => g.requestId === r.id);
  if (linked) return linked;
  const since = Date.parse(r.createdAt);
  const peer = r.fromPubkey.toLowerCase();
  return issued.find((g) => !g.requestId && g.peer.toLowerCase() === peer
    && (!Number.isFinite(since) || Date.parse(g.createdAt) >= since));
}
