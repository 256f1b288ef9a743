// Shared pieces of the market, access, chat, trust and tool screens.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke, systemText } from '../bridge';
import type { Side, View } from '../model';
import { SECTIONS } from '../labels';
import type { Said } from '../reach';
import { useReveal } from '../reveal';
import type { WatchStatus } from './records';

export interface ScreenProps {
  side: Side;
  onOpen: (v: View) => void;
  refresh: () => Promise<void> | void;
  // The frame's copy of the watcher's status, and the way to replace it.
  live?: WatchStatus | null;
  onLive?: (s: WatchStatus) => void;
}

export { SECTIONS, sectionLabel } from '../labels';
export const SECTION_IDS = SECTIONS.map(([id]) => id);
// Section ids in the fixed order above.
export const inSectionOrder = (ids: Iterable<string>) => {
  const set = new Set(ids);
  return SECTION_IDS.filter((id) => set.has(id));
};

export const QUAL_TYPES: Record<string, string> = {
  education: 'образование', certificate: 'сертификат', license: 'допуск', skill: 'навык', award: 'награда',
};

export function cut(s: string, n = 18): string {
  const chars = Array.from(s ?? '');
  return chars.length > n ? chars.slice(0, n).join('') + '…' : (s ?? '');
}
export const cutTitle = (s: string) => cut(s, 20);

const pad = (n: number) => String(n).padStart(2, '0');
// RFC 3339 as "yyyy-mm-dd hh:mm" in local time; an unreadable text as it came.
export function rfcShort(t: string | null | undefined): string {
  if (!t) return '—';
  const ms = Date.parse(t);
  if (!Number.isFinite(ms)) return t.slice(0, 16).replace('T', ' ');
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
// Unix seconds as dd.mm.yyyy.
export function unixDate(sec: number): string {
  const d = new Date(sec * 1000);
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${d.getFullYear()}`;
}
export const unixDateTime = (sec: number) => new Date(sec * 1000).toLocaleString('ru-RU');
// Other dates (RFC 3339 text) in Russian format.
export function ruDate(t: string | null | undefined): string {
  if (!t) return '—';
  const ms = Date.parse(t);
  return Number.isFinite(ms) ? new Date(ms).toLocaleDateString('ru-RU') : t;
}
export const nowSec = () => Math.floor(Date.now() / 1000);

export const HEX64 = /^[0-9a-fA-F]{64}$/;

// One busy flag per screen and the message of the last action, shown under its control.
export interface Note { at: string; text: string; error: boolean; warn?: boolean }
export interface Action {
  busy: string | null;
  note: Note | null;
  run: (at: string, fn: () => Promise<string | Said | void>) => Promise<void>;
  say: (at: string, text: string, error?: boolean) => void;
  // Done, yet not what was wanted: said as a warning with its reason.
  warn: (at: string, text: string) => void;
}

export function useAction(): Action {
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<Note | null>(null);
  const busyRef = useRef<string | null>(null);
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  const run = async (at: string, fn: () => Promise<string | Said | void>) => {
    if (busyRef.current) return;
    busyRef.current = at;
    setBusy(at);
    setNote(null);
    try {
      const said = await fn();
      if (alive.current && typeof said === 'string' && said) setNote({ at, text: said, error: false });
      else if (alive.current && said && typeof said === 'object') setNote({ at, text: said.text, error: false, warn: said.warn || undefined });
    } catch (e) {
      if (alive.current) setNote({ at, text: errorText(e), error: true });
    } finally {
      busyRef.current = null;
      if (alive.current) setBusy(null);
    }
  };
  const say = (at: string, text: string, error = false) => setNote({ at, text, error });
  const warn = (at: string, text: string) => setNote({ at, text, error: false, warn: true });
  return { busy, note, run, say, warn };
}

export function Msg({ act, at }: { act: Action; at: string | string[] }) {
  const n = act.note;
  const mine = n && (Array.isArray(at) ? at.includes(n.at) : n.at === at) ? n : null;
  const ref = useReveal(mine);
  if (!mine) return null;
  const cls = mine.error ? 'error note' : mine.warn ? 'warn note' : 'ok note';
  return <div ref={ref} class={cls} data-note={mine.at} data-warn={mine.warn ? '' : undefined}>{mine.text}</div>;
}

// A button of a screen action: disabled while any action of the screen runs.
export function Btn(props: {
  act: Action; at: string; label: string; busyLabel?: string; disabled?: boolean; title?: string;
  onClick: () => void; class?: string;
}) {
  const { act, at } = props;
  return (
    <button
      class={props.class}
      title={props.title}
      disabled={act.busy !== null || props.disabled}
      onClick={(e) => { e.stopPropagation(); props.onClick(); }}
    >
      {act.busy === at ? props.busyLabel ?? 'Работаю…' : props.label}
    </button>
  );
}

export function Card({ title, children, class: cls }: { title?: string; children: ComponentChildren; class?: string }) {
  return (
    <div class={'mk-card' + (cls ? ' ' + cls : '')}>
      {title && <h3>{title}</h3>}
      {children}
    </div>
  );
}

// A list read on opening: a failure leaves it empty.
export async function listOr<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T[]> {
  try {
    const r = await invoke<T[]>(cmd, args);
    return Array.isArray(r) ? r : [];
  } catch {
    return [];
  }
}

// A key in a short form that still tells cards apart: the npub's head and tail.
export function shortKey(npub: string, hex = ''): string {
  const k = npub || hex;
  const chars = Array.from(k);
  return chars.length > 20 ? chars.slice(0, 10).join('') + '…' + chars.slice(-6).join('') : k;
}

// The company's name of a card event (its "employer" side), when the card carries one.
export function companyName(raw: string | null | undefined): string | null {
  try {
    const ev = JSON.parse(raw ?? '');
    const content = JSON.parse(typeof ev?.content === 'string' ? ev.content : '');
    const name = content?.tarnwick?.employer?.name;
    return typeof name === 'string' && name.trim() ? name.trim() : null;
  } catch {
    return null;
  }
}

// Keys of the directory index that missed: one background sync per page, when the index is
// older than the search screen's limit, then the missed keys are looked up once more.
const INDEX_AGE_MS = 300_000;
let indexSync: Promise<boolean> | null = null;
function syncIndexOnce(): Promise<boolean> {
  indexSync ??= (async () => {
    try {
      const s = await invoke<{ lastSyncAt: string | null }>('profiles_stats');
      const at = s?.lastSyncAt ? Date.parse(s.lastSyncAt) : NaN;
      if (Number.isFinite(at) && Date.now() - at <= INDEX_AGE_MS) return false;
      await invoke('profiles_sync');
      return true;
    } catch {
      return false;
    }
  })();
  return indexSync;
}

// Names of other users, looked up once per screen with profile_detail: the card's headline, or
// with prefer "company" the company's name where the card has one (an employer with a worker card
// is asked about as an employer). Keys missing from the index are asked again after one sync.
export function useNames(keys: string[], prefer: 'card' | 'company' = 'card'): (key: string) => string | null {
  const [names, setNames] = useState<Record<string, string>>({});
  const asked = useRef(new Set<string>());
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  const ask = async (k: string): Promise<boolean> => {
    try {
      const d = await invoke<{ hit: { headline: string }; raw: string | null } | null>('profile_detail', { pubkey: k });
      if (!d) return false;
      const h = (prefer === 'company' ? companyName(d.raw) : null) ?? d.hit?.headline?.trim() ?? companyName(d.raw);
      if (h && alive.current) setNames((m) => ({ ...m, [k]: h }));
      return true;
    } catch {
      return true;
    }
  };
  useEffect(() => {
    const fresh = keys.filter((k) => k && !asked.current.has(k));
    fresh.forEach((k) => asked.current.add(k));
    if (!fresh.length) return;
    void (async () => {
      const found = await Promise.all(fresh.map(ask));
      const missed = fresh.filter((_, i) => !found[i]);
      if (missed.length && (await syncIndexOnce())) await Promise.all(missed.map(ask));
    })();
  }, [keys.join(',')]);
  return (k) => names[k] ?? null;
}

const BECH32 = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';
// BIP-173 checksum state over "npub" and the 5-bit values.
function npubPolymod(values: number[]): number {
  const GEN = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3];
  const hrp = 'npub';
  let chk = 1;
  const vals = [...Array.from(hrp, (c) => c.charCodeAt(0) >> 5), 0, ...Array.from(hrp, (c) => c.charCodeAt(0) & 31), ...values];
  for (const v of vals) {
    const top = chk >>> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (let i = 0; i < 5; i++) if ((top >>> i) & 1) chk ^= GEN[i];
  }
  return chk;
}

// An npub as 64 hex digits (null when it is no valid npub); hex keys come back in lower case.
export function peerHex(peer: string | null | undefined): string | null {
  const p = (peer ?? '').trim();
  if (HEX64.test(p)) return p.toLowerCase();
  const m = /^npub1([02-9ac-hj-np-z]{58})$/.exec(p.toLowerCase());
  if (!m) return null;
  const data = Array.from(m[1], (c) => BECH32.indexOf(c));
  if (npubPolymod(data) !== 1) return null;
  let acc = 0, bits = 0, out = '';
  for (const v of data.slice(0, -6)) {
    acc = (acc << 5) | v;
    bits += 5;
    while (bits >= 8) { bits -= 8; out += ((acc >>> bits) & 0xff).toString(16).padStart(2, '0'); }
  }
  return out.length === 64 ? out : null;
}

// 64 hex digits as an npub (null for anything else).
export function npubOf(hex: string | null | undefined): string | null {
  if (!hex || !HEX64.test(hex)) return null;
  const data: number[] = [];
  let acc = 0, bits = 0;
  for (const b of hex.toLowerCase().match(/../g)!.map((x) => parseInt(x, 16))) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) { bits -= 5; data.push((acc >>> bits) & 31); }
  }
  if (bits > 0) data.push((acc << (5 - bits)) & 31);
  const chk = npubPolymod([...data, 0, 0, 0, 0, 0, 0]) ^ 1;
  const sum = Array.from({ length: 6 }, (_, i) => (chk >>> (5 * (5 - i))) & 31);
  return 'npub1' + [...data, ...sum].map((v) => BECH32[v]).join('');
}

// What the relays answered to one publish, named relay by relay.
export interface RelayAnswer { url: string; publishOk: boolean; publishMessage: string }
export function relayAnswers(relays: RelayAnswer[] | undefined): string {
  return (relays ?? []).map((r) => `${r.url}: ${systemText(r.publishMessage || 'нет ответа', 'нет связи с релеем')}`).join('; ');
}

// Listens to one UI event while the screen is open.
export function useUiEvent<T>(event: string, cb: (payload: T) => void): void {
  const cbRef = useRef(cb);
  cbRef.current = cb;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let closed = false;
    import('../event')
      .then((ev) => ev.listen<T>(event, (p) => cbRef.current(p)))
      .then((u) => { if (closed) u(); else stop = u; })
      .catch(() => {});
    return () => {
      closed = true;
      if (stop) stop();
    };
  }, [event]);
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export const onText = (set: (v: string) => void) => (e: Event) => set((e.target as HTMLInputElement).value);
