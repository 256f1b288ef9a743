// The employer's outgoing access requests.
import { useEffect, useState } from 'preact/hooks';
import type { AppEvent } from '../types';
import { invoke } from '../bridge';
import {
  Btn, Card, Msg, type ScreenProps, cut, listOr, nowSec, ruDate, sectionLabel, useAction, useNames, useUiEvent,
} from './common';
import { handOver } from './handover';
import type { OutgoingRequestView, PublishSummary } from './records';

const FILTERS: [string, string][] = [['all', 'Все'], ['sent', 'Ждут ответа'], ['granted', 'Открытые'], ['expired', 'Истёкшие']];
const STATE: Record<string, string> = { sent: 'ждёт ответа', granted: 'доступ открыт', expired: 'срок истёк', revoked: 'доступ отозван' };

export function timeLeft(expiresAt: number): string {
  if (expiresAt <= 0) return '—';
  const left = expiresAt - nowSec();
  return left <= 0 ? 'истёк' : `${Math.ceil(left / 86400)} дн.`;
}

export function RequestsScreen({ onOpen, refresh }: ScreenProps) {
  const act = useAction();
  const [rows, setRows] = useState<OutgoingRequestView[]>([]);
  const [filter, setFilter] = useState('all');
  const load = async () => setRows(await listOr<OutgoingRequestView>('requests_outgoing'));
  useEffect(() => { void load(); }, []);
  useUiEvent<AppEvent>('app-event', (e) => {
    if (e && (e.kind === 'request' || e.kind === 'grant')) void load();
  });
  const name = useNames(rows.map((r) => r.candidate));

  const count = (s: string) => rows.filter((r) => r.state === s).length;
  const shown = filter === 'all' ? rows : rows.filter((r) => r.state === filter);

  const repeat = (r: OutgoingRequestView) => act.run('repeat:' + r.id, async () => {
    const s = await invoke<PublishSummary>('request_send', { password: '', candidate: r.candidate, scope: r.scope, purpose: r.purpose, ttlSeconds: null });
    await load();
    void refresh();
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
        {shown.length === 0 ? (
          <div class="muted mk-empty">{filter === 'all' ? 'Заявок ещё нет' : 'В этом фильтре пусто'}</div>
        ) : (
          <table class="mk-table">
            <thead><tr><th>Кандидат</th><th>Разделы</th><th>Цель</th><th>Статус</th><th>Отправлена</th><th>Осталось</th><th /></tr></thead>
            <tbody>
              {shown.map((r) => (
                <tr key={r.id} data-id={r.id}>
                  <td>{name(r.candidate) ?? cut(r.candidateNpub || r.candidate)}</td>
                  <td>{r.scope.map(sectionLabel).join(', ')}</td>
                  <td>{r.purpose || 'без описания'}</td>
                  <td>{STATE[r.state] ?? r.state}</td>
                  <td>{ruDate(r.createdAt)}</td>
                  <td>{timeLeft(r.expiresAt)}</td>
                  <td class="mk-actions">
                    {r.state === 'granted' && r.grantId && <button onClick={() => resume(r)}>Открыть резюме</button>}
                    <Btn act={act} at={'repeat:' + r.id} label="Повторить" busyLabel="Отправляю…" onClick={() => void repeat(r)} />
                    <button onClick={() => chat(r)}>Написать</button>
                    <Msg act={act} at={'repeat:' + r.id} />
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
