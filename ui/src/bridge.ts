// The page's only road to the node: named commands over the program's bridge.
export interface TwBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __TW__?: TwBridge;
  }
}

export function hasBridge(): boolean {
  return typeof window.__TW__ === 'object' && window.__TW__ !== null;
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const tw = window.__TW__;
  if (!tw) return Promise.reject('мост к узлу недоступен: страница открыта вне программы');
  return tw.invoke(cmd, args) as Promise<T>;
}

// A rejection as the text the screens show.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
