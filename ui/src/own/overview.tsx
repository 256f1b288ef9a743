// The overview: the worker side's and the employer side's screens.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import type { NodeOverview } from '../types';
import { sectionList, trustLevel } from '../labels';
import { type JournalFetch, journalOf, publishSaid, readSaid } from '../reach';
import { Btn, Card, Checklist, Msg, TextIn, ruDate, useScreen } from './kit';
import type { CardPublishResult, FullReadiness, GrantView, OutgoingRequestView } from './types';

export interface OverviewProps {
  side: 'worker' | 'employer';
  readiness: FullReadiness | null;
  overview: NodeOverview | null;
  onRefresh: () => void;
  onOpen: (view: string) => void;
  onSearch: (query: string) => void;
  onOpenResume: (grantId: string) => void;
}

export function OverviewScreen(props: OverviewProps) {
  return props.side === 'employer' ? <EmployerOverview {...props} /> : <WorkerOverview {...props} />;
}

const num = (n: number | undefined | null) => (typeof n === 'number' ? String(n) : '—');

function ReadinessBlock({ title, r, onOpen }: { title: string; r: FullReadiness | null; onOpen: (v: string) => void }) {
  return (
    <Card title={title} cls="readiness-card">
      {r ? (
        <>
          <div class="progress"><b>{r.percent}%</b> · {r.done}/{r.total}</div>
          <Checklist items={r.items} onOpen={onOpen} />
        </>
      ) : <div class="muted">—</div>}
    </Card>
  );
}

function TrustRing({ overview, onOpen }: { overview: NodeOverview | null; onOpen: (v: string) => void }) {
  const score = overview?.trust.score ?? null;
  const pct = score === null ? 0 : Math.max(0, Math.min(100, score / 10));
  return (
    <Card title="Репутация" cls="trust">
      <div class="ring" style={{ background: `conic-gradient(var(--accent) ${pct}%, var(--panel2) 0)` }}>
        <div class="ring-inner"><b data-trust>{score ?? '—'}</b><span class="muted small">из 1000</span></div>
      </div>
      {overview && <span class="badge">{trustLevel(overview.trust.level)}</span>}
      <button onClick={() => onOpen('trust')}>Подробнее →</button>
    </Card>
  );
}

function WorkerOverview(props: OverviewProps) {
  const s = useScreen();
  const r = props.readiness;
  const c = r?.counts;
  const p = r?.profile;
  const next = r && r.next ? r.items.find((i) => i.id === r.next) : null;
  return (
    <div class="own-screen overview" data-screen="overview-worker">
      <ReadinessBlock title="Готовность к поиску работы" r={r} onOpen={props.onOpen} />
      <Card title="Что происходит сейчас">
        <ul class="facts">
          <li data-fact="requests"><b>{num(c?.requestsIncomingPending)}</b> заявок ждут вашего решения</li>
          <li data-fact="grants"><b>{num(c?.grantsIssuedActive)}</b> активных выданных грантов</li>
          <li data-fact="orders"><b>{num(props.overview?.counts.ordersActive)}</b> заказов в работе</li>
          <li data-fact="published">Карточка в релеях: <b>{c ? (c.published ? 'да' : 'нет') : '—'}</b></li>
          <li data-fact="relays">Релеи с записью: <b>{num(c?.relaysWrite)}</b></li>
          <li data-fact="filled">Заполнено полей карточки: <b>{p ? `${p.filled}/${p.total}` : '—'}</b></li>
        </ul>
        {p && p.missing.length > 0 && (
          <div class="small" data-fact="missing">
            Что усилить: {p.missing.join(', ')}. Эти поля участвуют в поиске — работодатель ищет по навыкам, городу и вилке.
          </div>
        )}
      </Card>
      <Card title="Быстрые действия">
        {next && <div class="small" data-next>Следующий шаг: {next.title} — {next.hint}</div>}
        <div class="row">
          <Btn s={s} k="requests" label="Прочитать заявки" working="Читаю…"
            onClick={() => void s.run('requests', async () => {
              const got = journalOf(await invoke<JournalFetch<unknown>>('requests_fetch', { password: null, withReport: true }));
              props.onRefresh();
              return readSaid('Заявки не прочитаны', `Прочитано заявок из релеев: ${got.items.length}`, got.relays, got.unanswered);
            })} />
          <Btn s={s} k="publish" label="Опубликовать карточку" working="Публикую…"
            onClick={() => void s.run('publish', async () => {
              const res = await invoke<CardPublishResult>('profile_publish', { password: '', powBits: c?.published ? null : 20 });
              props.onRefresh();
              return publishSaid('Карточка не опубликована', `${res.summary} · PoW ${res.pow.bits} бит`, res.relays);
            })} />
          <Btn s={s} k="grants" label="Обновить гранты" working="Читаю…"
            onClick={() => void s.run('grants', async () => {
              const got = journalOf(await invoke<JournalFetch<unknown>>('grants_fetch', { password: null, withReport: true }));
              props.onRefresh();
              return readSaid('Гранты не прочитаны', `Грантов в журнале: ${got.items.length}`, got.relays, got.unanswered);
            })} />
          <button onClick={() => props.onOpen('inbox')}>К заявкам →</button>
        </div>
        <Msg s={s} k="requests" />
        <Msg s={s} k="publish" />
        <Msg s={s} k="grants" />
      </Card>
      <TrustRing overview={props.overview} onOpen={props.onOpen} />
      <Card title="Совет">
        <p class="small">Посмотрите карточки коллег рядом: по ним видно, какие навыки, города и вилки сейчас в ходу, и что стоит добавить в свою карточку.</p>
        <button onClick={() => props.onOpen('search')}>Посмотреть рынок →</button>
      </Card>
    </div>
  );
}

const DAY = 86400_000;
const ms = (t: string) => { const v = Date.parse(t); return Number.isNaN(v) ? null : v; };

function EmployerOverview(props: OverviewProps) {
  const s = useScreen();
  const [outgoing, setOutgoing] = useState<OutgoingRequestView[]>([]);
  const [grants, setGrants] = useState<GrantView[]>([]);
  const [query, setQuery] = useState('');
  const loadOutgoing = async () => {
    try { const l = await invoke<OutgoingRequestView[]>('requests_outgoing'); setOutgoing(l); return l; } catch { setOutgoing([]); return []; }
  };
  // Read again with every refresh of the overview: a request sent or a grant received while
  // the desktop is open shows in the funnel together with the counters.
  useEffect(() => {
    void loadOutgoing();
    invoke<GrantView[]>('grants_list').then(setGrants).catch(() => setGrants([]));
  }, [props.overview]);

  const r = props.readiness;
  const now = Date.now();
  const received = grants.filter((g) => g.role === 'received' && g.state === 'active');
  const waiting = outgoing.filter((o) => o.state === 'sent');
  const stale = waiting.filter((o) => { const t = ms(o.createdAt); return t !== null && now - t > 3 * DAY; });
  const expiring = received.filter((g) => { const t = ms(g.expiresAt); return t !== null && t - now <= 3 * DAY; });
  const search = () => { const q = query.trim(); if (q) props.onSearch(q); };

  return (
    <div class="own-screen overview" data-screen="overview-employer">
      <ReadinessBlock title="Готовность к найму" r={r} onOpen={props.onOpen} />
      <Card title="Воронка найма">
        <ul class="funnel">
          <li data-funnel="indexed"><b>{num(r?.counts?.profilesIndexed)}</b> карточек в индексе</li>
          <li data-funnel="sent"><b>{outgoing.length}</b> заявок отправлено</li>
          <li data-funnel="waiting"><b>{waiting.length}</b> ждут ответа</li>
          <li data-funnel="opened"><b>{received.length}</b> открыто по гранту</li>
        </ul>
      </Card>
      <Card title="Требуют внимания">
        {stale.length === 0 && expiring.length === 0 ? (
          <div class="muted small">Всё спокойно: нет заявок без ответа дольше трёх дней и грантов, истекающих на этой неделе. Новые ответы кандидатов появятся здесь после обновления статусов.</div>
        ) : (
          <ul class="attention">
            {stale.map((o) => (
              <li key={o.id} data-attention="request"><span class="badge">ждёт 3+ дня</span> {o.purpose || 'без описания'} · {ruDate(o.createdAt)}</li>
            ))}
            {expiring.map((g) => (
              <li key={g.id} data-attention="grant"><span class="badge">грант истекает</span> до {ruDate(g.expiresAt)} · секции: {sectionList(g.scope)}</li>
            ))}
          </ul>
        )}
        <Btn s={s} k="status" label="Обновить статусы" working="Читаю…"
          onClick={() => void s.run('status', async () => {
            const got = journalOf(await invoke<JournalFetch<GrantView>>('grants_fetch', { password: null, withReport: true }));
            const g = got.items;
            setGrants(g);
            const o = await loadOutgoing();
            props.onRefresh();
            return readSaid('Статусы не обновлены', `Грантов: ${g.length} · заявок отправлено: ${o.length}`, got.relays, got.unanswered);
          })} />
        <Msg s={s} k="status" />
      </Card>
      <Card title="Быстрый поиск исполнителя">
        <div class="row">
          <TextIn name="quick-search" value={query} onInput={setQuery} onEnter={search} placeholder="навык, роль или город" />
          <button onClick={search}>Искать</button>
          <button onClick={() => props.onOpen('search')}>Полный поиск →</button>
        </div>
      </Card>
      <Card title="Последние резюме">
        {received.length === 0 ? <div class="muted small">Открытых по гранту резюме пока нет.</div> : (
          <ul class="resumes">
            {received.slice(0, 3).map((g) => (
              <li key={g.id} data-grant={g.id}>
                <code>{g.peerNpub || g.peer}</code>
                <span class="muted small"> секции: {sectionList(g.scope)} · до {ruDate(g.expiresAt)}</span>
                <button onClick={() => props.onOpenResume(g.id)}>Открыть</button>
              </li>
            ))}
          </ul>
        )}
      </Card>
    </div>
  );
}
