// Whether an action reached any relay. None reached is a warning with its reason, never a success.
import { systemText } from './bridge';
const NO_ANSWER = 'нет сети или релеи недоступны';

// «Проверить связь»: null when a relay is online.
export function checkWarning(relays: { status: string }[]): string | null {
  const online = relays.filter((r) => r.status === 'online').length;
  if (online > 0) return null;
  if (relays.length === 0) return 'Релеев нет — проверять нечего. Добавьте хотя бы один с правом записи.';
  return `Проверено релеев: ${relays.length}, онлайн: 0. Ни один релей не ответил: ${NO_ANSWER}. `
    + 'Пока связи нет, карточка не публикуется и заявки не читаются.';
}

// A directory sync: null when a relay answered.
export function syncWarning(relays: { error: string | null }[]): string | null {
  const ok = relays.filter((r) => !r.error).length;
  if (ok > 0) return null;
  if (relays.length === 0) return 'Не синхронизировано: нет релеев с чтением.';
  return `Не синхронизировано: ни один релей не ответил (релеев: 0 из ${relays.length}) — ${NO_ANSWER}. `
    + 'Поиск идёт по прежнему индексу.';
}

// What an action that talks to relays says: its text, and whether it is a warning.
export interface Said { text: string; warn: boolean }

// A relay that did not answer a read, and why.
export interface RelayMiss { url: string; error: string }
const named = (m: { url: string; error: string }[]) =>
  m.map((x) => `${x.url}: ${systemText(x.error || 'нет ответа', 'нет связи с релеем')}`).join('; ');

// A read from the relays (a journal or chat fetch, the own card read back): `text` when every relay
// answered; a warning naming those that did not otherwise, and with none answering, `what` is said
// not done. Without the relays' word (`total` missing) the text stands.
export function readSaid(what: string, text: string, total?: number | null, missed?: RelayMiss[] | null): Said {
  if (typeof total !== 'number') return { text, warn: false };
  if (total === 0) return { text: `${what}: нет релеев с чтением — добавьте релей на вкладке «Релеи».`, warn: true };
  const m = missed ?? [];
  if (m.length === 0) return { text, warn: false };
  if (m.length >= total) {
    return { text: `${what}: ни один релей не ответил (релеев: 0 из ${total}) — ${NO_ANSWER}. ${named(m)}`, warn: true };
  }
  return { text: `${text} · не ответили релеи (${m.length} из ${total}): ${named(m)}`, warn: true };
}

// A publish: `text` when a relay took it (`accepted`, else counted from the answers); a warning
// with each relay's answer when none did.
export function publishSaid(what: string, text: string, relays: { url: string; publishOk: boolean; publishMessage: string }[] | undefined,
  accepted?: number): Said {
  const list = relays ?? [];
  if ((accepted ?? list.filter((r) => r.publishOk).length) > 0) return { text, warn: false };
  const answers = named(list.map((r) => ({ url: r.url, error: r.publishMessage })));
  return {
    text: `${what}: ни один релей не принял (принято релеями: 0 из ${list.length})${answers ? ` — ${answers}` : ''}.`,
    warn: true,
  };
}

// A journal fetch asked with `withReport`: the list and the relays' word (an answer that is a bare
// list carries none).
export interface JournalFetch<T> { items: T[]; relays?: number; unanswered?: RelayMiss[]; warnings?: string[] }
export function journalOf<T>(r: T[] | JournalFetch<T> | null | undefined): JournalFetch<T> {
  if (Array.isArray(r)) return { items: r };
  return { ...r, items: Array.isArray(r?.items) ? r!.items : [] };
}
