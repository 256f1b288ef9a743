// The inbox rows behind the header's "✉" count: a screen that shows incoming requests or
// grants marks their rows read, then the overview is refreshed.
import { invoke } from '../bridge';

interface InboxRow { id: string; read: boolean }

// The row ids the node gives an incoming request and a received grant.
export const requestRowId = (id: string) => `request:${id}`;
export const grantRowId = (id: string) => `grant:${id}`;

export async function markShownRead(ids: string[], refresh: () => unknown): Promise<void> {
  if (ids.length === 0) return;
  let rows: InboxRow[];
  try {
    rows = await invoke<InboxRow[]>('inbox_list');
  } catch {
    return;
  }
  const shown = new Set(ids);
  const unread = (Array.isArray(rows) ? rows : []).filter((r) => !r.read && shown.has(r.id));
  if (unread.length === 0) return;
  for (const r of unread) await invoke('inbox_mark_read', { id: r.id }).catch(() => {});
  void refresh();
}
