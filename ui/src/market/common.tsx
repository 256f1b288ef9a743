// Shared pieces of the market, access, chat, trust and tool screens.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import type { Side, View } from '../model';
import { SECTIONS } from '../labels';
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
export interface Note { at: string; text: string; error: boolean }
export interface Action {
  busy: string | null;
  note: Note | null;
  run: (at: string, fn: () => Promise<string | void>) => Promise<void>;
  say: (at: string, text: string, error?: boolean) => void;
}

export function useAction(): Action {
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<Note | null>(null);
  const busyRef = useRef<string | null>(null);
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  const run = async (at: string, fn: () => Promise<string | void>) => {
    if (busyRef.current) return;
    busyRef.current = at;
    setBusy(at);
    setNote(null);
    try {
      const text = await fn();
      if (alive.current && text) setNote({ at, text, error: false });
    } catch (e) {
      if (alive.current) setNote({ at, text: errorText(e), error: true });
    } finally {
      busyRef.current = null;
      if (alive.current) setBusy(null);
    }
  };
  const say = (at: string, text: string, error = false) => setNote({ at, text, error });
  return { busy, note, run, say };
}

export function Msg({ act, at }: { act: Action; at: string | string[] }) {
  const n = act.note;
  const mine = n && (Array.isArray(at) ? at.includes(n.at) : n.at === at) ? n : null;
  const ref = useReveal(mine);
  if (!mine) return null;
  return <div ref={ref} class={mine.error ? 'error note' : 'ok note'} data-note={mine.at}>{mine.text}</div>;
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

// Names of other users, looked up once per screen: the card's headline, else the key.
export function useNames(keys: string[]): (key: string) => string | null {
  const [names, setNames] = useState<Record<string, string>>({});
  const asked = useRef(new Set<string>());
  useEffect(() => {
    for (const k of keys) {
      if (!k || asked.current.has(k)) continue;
      asked.current.add(k);
      invoke<{ hit: { headline: string } } | null>('profile_detail', { pubkey: k })
        .then((d) => {
          const h = d?.hit?.headline?.trim();
          if (h) setNames((m) => ({ ...m, [k]: h }));
        })
        .catch(() => {});
    }
  }, [keys.join(',')]);
  return (k) => names[k] ?? null;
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
