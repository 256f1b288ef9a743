// The employer's outgoing access requests.
import { useEffect, useState } from 'preact/hooks';
import type { AppEvent } from '../types';
import { invoke } from '../bridge';
import {
  Btn, Card, Msg, type ScreenProps, cut, listOr, nowSec, ruDate, sectionLabel, useAction, useNames, useUiEvent,
} from './common';
import { Unsent } from './detail';
import { handOver } from './handover';
import type { GrantView, OutgoingRequestView, PublishSummary } from './records';

const FILTERS: [string, string][] = [['all', 'Все'], ['sent', 'Ждут ответа'], ['granted', 'Открытые'], ['expired', 'Истёкшие']];
const STATE: Record<string, string> = { sent: 'ждёт ответа', granted: 'доступ открыт', expired: 'срок истёк', revoked: 'доступ отозван' };

// One request as the user sent it: «Повторить» stores another row with the same candidate, sections
// and purpose, which counts as the same request. The row shown is the granted one, else the newest.
const requestKey = (r: OutgoingRequestView) => [r.candidate, [...r.scope].sort().join(','), r.purpose].join('|');
export function oneRowPerRequest(rows: OutgoingRequestView[]): OutgoingRequestView[] {
  const best = new Map<string, OutgoingRequestView>();
  const rank = (r: OutgoingRequestView) => (r.state === 'granted' ? 2 : r.state === 'sent' ? 1 : 0);
  for (const r of rows) {
    const k = requestKey(r);
    const b = best.get(k);
    if (!b || rank(r) > rank(b) || (rank(r) === rank(b) && r.createdAt > b.createdAt)) best.set(k, r);
  }
  return rows.filter((r) => best.get(requestKey(r)) === r);
}

export function timeLeft(expiresAt: number): string {
  if (expiresAt <= 0) return '—';
  const left = expiresAt - nowSec();
  return left <= 0 ? 'истёк' : `${Math.ceil(left / 86400)} дн.`;
}

export function RequestsScreen({ onOpen, refresh }: ScreenProps) {
  const act = useAction();
  const [sends, setRows] = useState<OutgoingRequestView[] | null>(null);
  const rows = oneRowPerRequest(sends ?? []);
  const [grants, setGrants] = useState<GrantView[]>([]);
  const [unsent, setUnsent] = useState<Record<string, PublishSummary>>({});
  const [filter, setFilter] = useState('all');
  const load = async () => {
    const [r, g] = await Promise.all([listOr<OutgoingRequestView>('requests_outgoing'), listOr<GrantView>('grants_list')]);
    setRows(r);
    setGrants(g);
  };
  const grantOf = (r: OutgoingRequestView) => (r.grantId ? grants.find((x) => x.id === r.grantId) : undefined);
  // An open request's time is its grant's; a withdrawn one has none left.
  const left = (r: OutgoingRequestView) => {
    if (r.state === 'revoked') return '—';
    if (r.state !== 'granted') return timeLeft(r.expiresAt);
    const g = grantOf(r);
    const end = g ? Date.parse(g.expiresAt) : NaN;
    return Number.isFinite(end) ? timeLeft(Math.floor(end / 1000)) : '—';
  };
  // An answered request shows what its grant gave, not what was asked.
  const sections = (r: OutgoingRequestView) => {
    const g = r.state === 'granted' || r.state === 'revoked' ? grantOf(r) : undefined;
    return (g ? g.scope : r.scope).map(sectionLabel).join(', ');
  };
  useEffect(() => { void load(); }, []);
  useUiEvent<AppEvent>('app-event', (e) => {
    if (e && (e.kind === 'request' || e.kind === 'grant')) void load();
  });
  const name = useNames(rows.map((r) => r.candidate));

  const count = (s: string) => rows.filter((r) => r.state === s).length;
  const shown = filter === 'all' ? rows : rows.filter((r) => r.state === filter);

  const repeat = (r: OutgoingRequestView, at = 'repeat:' + requestKey(r)) => act.run(at, async () => {
    const s = await invoke<PublishSummary>('request_send', { password: '', candidate: r.candidate, scope: r.scope, purpose: r.purpose, ttlSeconds: null });
    await load();
    void refresh();
    setUnsent((u) => { const n = { ...u }; if (s.okCount === 0) n[requestKey(r)] = s; else delete n[requestKey(r)]; return n; });
    if (s.okCount === 0) return;
    return `Заявка отправлена заново (${s.summary})`;
  });
  const chat = (r: OutgoingRequestView) => { handOver({ peer: r.candidateNpub || r.candidate }); onOpen('chat'); };
  const resume = (r: OutgoingRequestView) => { handOver({ grantId: r.grantId ?? undefined }); onOpen('resumes'); };

  return (
    <div class="mk-screen mk-requests">
      <div class="mk-counters">
        <div><b>{rows.length}</b><span>Отправлено</span></div>
        <div><b>{count('sent')}</b><span>Ждут ответа</span></div>
        <div><b>{count('granted')}</b><span>Доступ открыт</span></div>
        <div><b>{count('expired')}</b><span>Истекли</span></div>
      </div>
      <div class="mk-row">
        {FILTERS.map(([id, label]) => (
          <button key={id} class={filter === id ? 'on' : ''} data-filter={id} onClick={() => setFilter(id)}>{label}</button>
        ))}
        <Btn act={act} at="reload" label="Обновить" busyLabel="Читаю…" onClick={() => void act.run('reload', load)} />
      </div>
      <Msg act={act} at="reload" />
      <Card>
        {sends === null ? <div class="muted mk-empty">загрузка…</div> : shown.length === 0 ? (
          <div class="muted mk-empty">{filter === 'all' ? 'Заявок ещё нет' : 'В этом фильтре пусто'}</div>
        ) : (
          <table class="mk-table">
            <thead><tr><th>Кандидат</th><th>Разделы</th><th>Цель</th><th>Статус</th><th>Отправлена</th><th>Осталось</th><th /></tr></thead>
            <tbody>
              {shown.map((r) => (
                <tr key={r.id} data-id={r.id}>
                  <td>{name(r.candidate) ?? cut(r.candidateNpub || r.candidate)}</td>
                  <td data-sections>{sections(r)}</td>
                  <td>{r.purpose || 'без описания'}</td>
                  <td>{STATE[r.state] ?? r.state}</td>
                  <td>{ruDate(r.createdAt)}</td>
                  <td data-left>{left(r)}</td>
                  <td class="mk-actions">
                    {r.state === 'granted' && r.grantId && <button onClick={() => resume(r)}>Открыть резюме</button>}
                    <Btn act={act} at={'repeat:' + requestKey(r)} label="Повторить" busyLabel="Отправляю…" onClick={() => void repeat(r)} />
                    <button onClick={() => chat(r)}>Написать</button>
                    <Msg act={act} at={['repeat:' + requestKey(r), 'retry:' + requestKey(r)]} />
                    {unsent[requestKey(r)] && <Unsent summary={unsent[requestKey(r)]} act={act} at={'retry:' + requestKey(r)} onRetry={() => void repeat(r, 'retry:' + requestKey(r))} />}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
    </div>
  );
}
