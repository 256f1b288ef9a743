// UI events of the node ("app-event", "chat-message", "watch-status").
export type Unlisten = () => void;

export async function listen<T>(event: string, cb: (payload: T) => void): Promise<Unlisten> {
  const tw = window.__TW__;
  if (!tw) return () => {};
  return tw.listen(event, (p) => cb(p as T));
}
