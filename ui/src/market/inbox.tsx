// The worker's incoming access requests, their approval by sections and files, and issued grants.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import {
  type Action, Btn, Card, Msg, SECTIONS, type ScreenProps, cut, inSectionOrder, listOr, nowSec, rfcShort, ruDate, sectionLabel,
  unixDate, useAction, useNames,
} from './common';
import { grantFiles, grantOfRequest, grantState } from './grants';
import { markShownRead, requestRowId } from './inbox-read';
import type { AccessRequestView, FileEntryView, GrantView, PublishSummary, StorageReport } from './records';
import { viewOfInboxRow } from '../model';
import { useReveal } from '../reveal';
import { type JournalFetch, type Said, journalOf, publishSaid, readSaid } from '../reach';
import type { InboxRow } from '../types';

export const REQUEST_STATES: Record<string, string> = {
  pending: 'ожидает решения', sent: 'отправлена', approved: 'одобрена',
  approve_failed: 'одобрена, но грант не опубликован', denied: 'отклонена',
};
const TERMS: [string, number][] = [['14 дней', 14], ['30 дней', 30], ['60 дней', 60], ['90 дней', 90]];
const QUICK: [string, string[]][] = [
  ['Минимум', ['experience']],
  ['Стандарт', ['summary', 'experience', 'education']],
  ['Без файлов', ['summary', 'experience', 'education', 'projects']],
  ['Всё', ['summary', 'experience', 'education', 'projects', 'files']],
];
const SOON_SECS = 3 * 86400;

const rank = (s: string) => (s === 'pending' ? 0 : s === 'sent' ? 1 : 2);
export function sortRequests(list: AccessRequestView[]): AccessRequestView[] {
  const exp = (r: AccessRequestView) => (r.expiresAt > 0 ? r.expiresAt : Number.POSITIVE_INFINITY);
  return [...list].sort((a, b) => rank(a.state) - rank(b.state) || exp(a) - exp(b));
}

// The request journal holds the own sent requests too ("sent"); this screen lists incoming ones.
export const incomingOnly = (list: AccessRequestView[], own: string | null) =>
  list.filter((r) => r.state !== 'sent' && !(own && r.fromPubkey.toLowerCase() === own.toLowerCase()));

interface Choice { sel: string[]; ticks: Record<string, boolean>; ranges: Record<string, string>; days: number }

// An approval's or denial's result with the approval's word on the files below it: both are
// brought into view together once the last of them is said.
function Outcome({ act, id, warn }: { act: Action; id: string; warn: string | null }) {
  const at = ['approve:' + id, 'deny:' + id];
  const n = act.note && at.includes(act.note.at) ? act.note : null;
  const ref = useReveal(n || warn ? `${n?.at ?? ''}\n${n?.text ?? ''}\n${warn ?? ''}` : null);
  if (!n && !warn) return null;
  return (
    <div ref={ref} class="mk-outcome">
      <Msg act={act} at={at} />
      {warn && <div class="warn note" data-files-warning>{warn}</div>}
    </div>
  );
}

export function InboxScreen({ refresh }: ScreenProps) {
  const act = useAction();
  const [requests, setRequests] = useState<AccessRequestView[]>([]);
  const [grants, setGrants] = useState<GrantView[]>([]);
  const [files, setFiles] = useState<FileEntryView[]>([]);
  const [choices, setChoices] = useState<Record<string, Choice>>({});
  // The last approval's word on files the employer cannot fetch yet.
  const [filesWarn, setFilesWarn] = useState<{ id: string; text: string } | null>(null);
  // Inbox rows of this screen that belong to no listed request (demo rows, for one).
  const [notes, setNotes] = useState<InboxRow[]>([]);
  const [loaded, setLoaded] = useState(false);

  const loadFiles = async () => {
    try {
      const r = await invoke<StorageReport>('pack_files_report', { password: '' });
      setFiles([...(r.rows ?? []), ...(r.photo ? [r.photo] : [])]);
    } catch {
      setFiles([]);
    }
  };
  const loadAll = async () => {
    const [all, g, rows, own] = await Promise.all([
      listOr<AccessRequestView>('requests_list'), listOr<GrantView>('grants_list'), listOr<InboxRow>('inbox_list'),
      invoke<{ pubkey: string | null }>('lock_status').then((l) => l?.pubkey ?? null, () => null), loadFiles(),
    ]);
    const r = incomingOnly(all, own);
    setRequests(r);
    setGrants(g);
    const listed = new Set(r.map((x) => requestRowId(x.id)));
    const other = rows.filter((x) => viewOfInboxRow(x) === 'inbox' && !listed.has(x.id));
    setNotes(other);
    setLoaded(true);
    void markShownRead([...listed, ...other.map((x) => x.id)], refresh);
  };
  useEffect(() => { void loadAll(); }, []);
  const issued = grants.filter((g) => g.role === 'issued');
  const name = useNames([...requests.map((r) => r.fromPubkey), ...issued.map((g) => g.peer)], 'company');

  // After every action of the screen: lists again and the overview.
  const action = (at: string, fn: () => Promise<string | Said>) => act.run(at, async () => {
    try {
      return await fn();
    } finally {
      await loadAll();
      void refresh();
    }
  });

  const fetch = () => action('fetch', async () => {
    const got = journalOf(await invoke<JournalFetch<AccessRequestView>>('requests_fetch', { password: null, withReport: true }));
    return readSaid('Заявки не прочитаны', `Прочитано заявок из релеев: ${got.items.length}`, got.relays, got.unanswered);
  });

  const choiceOf = (r: AccessRequestView): Choice =>
    choices[r.id] ?? { sel: [], ticks: {}, ranges: {}, days: 30 };
  const setChoice = (id: string, c: Choice) => setChoices({ ...choices, [id]: c });
  // The selection shown: an answered request shows what its grant gave; an empty choice stands
  // for all requested sections.
  const shownSel = (r: AccessRequestView) => {
    const c = choiceOf(r);
    if (c.sel.length) return c.sel;
    const g = r.state === 'approved' || r.state === 'approve_failed' ? grantOfRequest(r, issued) : undefined;
    return inSectionOrder(g ? g.scope : r.scope);
  };

  const approve = (r: AccessRequestView) => {
    const c = choiceOf(r);
    const scope = shownSel(r);
    const ticked = files.filter((f) => c.ticks[f.id] !== false);
    const rangeOf = (f: FileEntryView) => (c.ranges[f.id] ?? '').trim();
    const withFiles = scope.includes('files') && files.length > 0;
    const ranged = ticked.filter((f) => rangeOf(f) !== '').length;
    const partial = withFiles && (ticked.length < files.length || ranged > 0);
    let list: string[] | null = null;
    if (partial) {
      list = ticked.map((f) => (rangeOf(f) ? `${f.id}:${rangeOf(f)}` : f.id));
      if (list.length === 0) {
        act.say('approve:' + r.id, 'Не отмечено ни одного файла — снимите галочку с секции «Файлы» или выберите файлы', true);
        return;
      }
    }
    void action('approve:' + r.id, async () => {
      setFilesWarn(null);
      const s = await invoke<PublishSummary>('request_approve', {
        password: '', requestId: r.id, scope, files: list, ttlSeconds: c.days * 86400,
      });
      if (s.filesWarning) setFilesWarn({ id: r.id, text: `Внимание: ${s.filesWarning}` });
      let text = `Грант выдан: секции ${scope.map(sectionLabel).join(', ')}`;
      if (partial) text += ` · файлов ${ticked.length} из ${files.length}` + (ranged > 0 ? ` · с диапазонами чанков: ${ranged}` : '');
      else if (withFiles) text += ` · файлы: все (${files.length})`;
      // Recorded here, yet a grant no relay took never reaches the employer.
      return publishSaid(`Грант записан, но не доставлен: секции ${scope.map(sectionLabel).join(', ')}`, `${text} · ${s.summary}`, s.relays, s.okCount);
    });
  };

  const deny = (r: AccessRequestView) => action('deny:' + r.id, async () => {
    await invoke('request_deny', { requestId: r.id });
    return 'Заявка отклонена (локально; работодатель не получит ключ)';
  });

  return (
    <div class="mk-screen mk-inbox">
      <div class="mk-row">
        <Btn act={act} at="fetch" label="Прочитать заявки из релеев" busyLabel="Читаю…" onClick={() => void fetch()} />
      </div>
      <Msg act={act} at="fetch" />
      {requests.length === 0 && notes.length === 0 && <div class="muted mk-empty">{loaded ? 'Заявок пока нет' : 'загрузка…'}</div>}
      {sortRequests(requests).map((r) => {
        const c = choiceOf(r);
        const sel = shownSel(r);
        const open = r.state === 'pending' || r.state === 'approve_failed';
        const soon = r.state === 'pending' && r.expiresAt > 0 && r.expiresAt - nowSec() < SOON_SECS;
        const who = r.npub || r.fromPubkey;
        const toggle = (id: string) => {
          const next = sel.includes(id) ? sel.filter((s) => s !== id) : inSectionOrder([...sel, id]);
          setChoice(r.id, { ...c, sel: next });
        };
        const ticked = files.filter((f) => c.ticks[f.id] !== false);
        const ranged = ticked.filter((f) => (c.ranges[f.id] ?? '').trim() !== '').length;
        return (
          <Card key={r.id} class="mk-incoming">
            <div class="mk-row" data-request={r.id}>
              <b class="mk-grow">{name(r.fromPubkey) ?? cut(r.npub || r.fromPubkey, 20)}</b>
              <span class={'mk-badge state-' + r.state}>{REQUEST_STATES[r.state] ?? r.state}</span>
            </div>
            <div class="muted small">
              {rfcShort(r.createdAt)}{r.expiresAt > 0 && ` · до ${unixDate(r.expiresAt)}`}
              {soon && <span class="warn"> · истекает скоро</span>}
            </div>
            <div class="small">запрос от <code>{who}</code></div>
            {r.purpose && <div class="mk-purpose">{r.purpose}</div>}
            <div class="muted small">событие {r.eventId}</div>
            <div class="mk-row mk-sections">
              {SECTIONS.map(([id, label]) => {
                const asked = r.scope.includes(id);
                return (
                  <label key={id} class={asked ? '' : 'muted'}>
                    <input type="checkbox" data-section={id} checked={asked && sel.includes(id)}
                      disabled={!asked || !open || act.busy !== null} onChange={() => toggle(id)} />
                    {' '}{label}{asked ? '' : ' (не запрашивали)'}
                  </label>
                );
              })}
            </div>
            {open && (
              <>
                <div class="mk-row">
                  {QUICK.map(([label, ids]) => (
                    <button key={label} disabled={act.busy !== null}
                      onClick={() => setChoice(r.id, { ...c, sel: inSectionOrder(ids.filter((s) => r.scope.includes(s))) })}>{label}</button>
                  ))}
                  <select value={String(c.days)} onChange={(e) => setChoice(r.id, { ...c, days: Number((e.target as HTMLSelectElement).value) })}>
                    {TERMS.map(([label, d]) => <option key={d} value={String(d)}>{label}</option>)}
                  </select>
                </div>
                {sel.includes('files') && files.length > 0 && (
                  <div class="mk-files">
                    {files.map((f) => {
                      const on = c.ticks[f.id] !== false;
                      return (
                        <div class="mk-row" key={f.id} data-file={f.id}>
                          <label class="mk-grow">
                            <input type="checkbox" checked={on} onChange={() => setChoice(r.id, { ...c, ticks: { ...c.ticks, [f.id]: !on } })} />
                            {' '}{f.name} · {(f.size / 1024).toFixed(1)} КБ · чанков {f.chunks}{f.kind === 'photo' ? ' · фото' : ''}
                          </label>
                          {on && (
                            <input class="mk-range" placeholder="чанки, напр. 0-2" value={c.ranges[f.id] ?? ''}
                              onInput={(e) => setChoice(r.id, { ...c, ranges: { ...c.ranges, [f.id]: (e.target as HTMLInputElement).value } })} />
                          )}
                        </div>
                      );
                    })}
                    <div class="muted small mk-files-line">
                      {ticked.length === files.length && ranged === 0
                        ? `отмечены все (${files.length}) — будет выдан обычный грант на секцию файлов`
                        : `частичная выдача: ${ticked.length} из ${files.length}` + (ranged > 0 ? ` · диапазонов: ${ranged}` : '')}
                    </div>
                  </div>
                )}
                <div class="mk-row">
                  <Btn act={act} at={'approve:' + r.id} busyLabel="Выдаю грант…"
                    label={sel.length < r.scope.length ? 'Одобрить (частично)' : 'Одобрить'} onClick={() => approve(r)} />
                  <Btn act={act} at={'deny:' + r.id} label="Отклонить" onClick={() => void deny(r)} />
                </div>
              </>
            )}
            {(() => {
              const g = r.state === 'approved' || r.state === 'approve_failed' ? grantOfRequest(r, issued) : undefined;
              return g && (
                <div class="muted small" data-request-grant={g.id}>
                  грант {cut(g.id)} · {grantState(g)} · {g.scope.map(sectionLabel).join(', ')} · {grantFiles(g)}
                </div>
              );
            })()}
            <Outcome act={act} id={r.id} warn={filesWarn?.id === r.id ? filesWarn.text : null} />
          </Card>
        );
      })}
      {notes.length > 0 && (
        <Card title="Уведомления о заявках" class="mk-notes">
          {notes.map((n) => (
            <div class="mk-row small mk-note-row" key={n.id} data-row={n.id}>
              {!n.read && <span class="mk-badge">новое</span>}
              {n.id.startsWith('demo-') && <span class="mk-badge">демо</span>}
              <span class="mk-grow">{n.preview || 'заявка на доступ'}</span>
              <span class="muted">{cut(n.from, 28)} · {rfcShort(n.receivedAt)}</span>
            </div>
          ))}
        </Card>
      )}
      <Card title="Выданные гранты (журнал)" class="mk-issued">
        {issued.length === 0 ? <div class="muted">Пока ничего не выдано.</div> : issued.map((g) => (
          <div class="small mk-issued-row mk-row" key={g.id} data-grant={g.id} data-state={g.state}>
            <b data-grant-peer>{name(g.peer) ?? cut(g.peerNpub || g.peer, 20)}</b>
            <span class={'mk-badge' + (g.state === 'active' ? ' ok' : '')} data-grant-state>{grantState(g)}</span>
            <span class="mk-grow">
              {g.scope.map(sectionLabel).join(', ')} · {grantFiles(g)} · до {ruDate(g.expiresAt)} · грант {cut(g.id)} · пакет {cut(g.packId)}
            </span>
          </div>
        ))}
      </Card>
    </div>
  );
}
