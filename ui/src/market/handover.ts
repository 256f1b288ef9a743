// Values handed from one screen to the next: a chat peer, a grant id to open, a search query.
// The giver sets one and opens the view; the receiving screen takes it once when it opens.
export interface HandOver { peer?: string; grantId?: string; query?: string }

const pending: HandOver = {};

export function handOver(h: HandOver): void {
  Object.assign(pending, h);
}

export function take<K extends keyof HandOver>(key: K): HandOver[K] | undefined {
  const v = pending[key];
  delete pending[key];
  return v;
}
