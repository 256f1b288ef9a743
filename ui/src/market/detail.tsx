// The whole card: details, copy buttons, raw event, rating and (employer side) the access request.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { publishSaid } from '../reach';
import type { Side, View } from '../model';
import {
  Btn, Card, Msg, SECTIONS, copyText, inSectionOrder, listOr, onText, type RelayAnswer, relayAnswers, ruDate, unixDate, unixDateTime,
  useAction,
} from './common';
import { handOver } from './handover';
import { QualChips, placeLine } from './hitcard';
import type { CardDetail, OutgoingRequestView, PublishSummary, RatingView } from './records';

const PURPOSES = ['Вакансия в штат', 'Проектная работа', 'Проверка квалификации', 'Резерв на будущее'];
const WAIT_DAYS = [7, 14, 30];
const VIEWER = 'https://njump.me/';

interface Props {
  detail: CardDetail;
  side: Side;
  outgoing: OutgoingRequestView[];
  // The user's own card: nothing to rate, write to or ask for.
  own: boolean;
  onOpen: (v: View) => void;
  onClose: () => void;
  onHide: () => void;
  reloadOutgoing: () => Promise<void>;
  refresh: () => Promise<void> | void;
}

function CopyField({ label, value }: { label: string; value: string }) {
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const t = window.setTimeout(() => setDone(false), 1500);
    return () => window.clearTimeout(t);
  }, [done]);
  return (
    <div class="mk-copy">
      <span class="muted">{label}</span> <code>{value}</code>{' '}
      <button onClick={() => void copyText(value).then(() => setDone(true))}>{done ? 'скопировано' : 'копировать'}</button>
    </div>
  );
}

export function CardDetailView(p: Props) {
  const { hit, raw } = p.detail;
  const [showRaw, setShowRaw] = useState(false);
  const active = hit.moderation.filter((m) => m.action !== 'clear');
  const chatPeer = hit.npub || hit.pubkey;
  return (
    <Card title="Карточка целиком" class="mk-detail">
      <div class="mk-detail-head">
        <b class="mk-headline">{hit.headline || '(без заголовка)'}</b>
        <button onClick={p.onClose}>закрыть</button>
      </div>
      <div class="muted">{placeLine(hit)}</div>
      {active.map((m) => (
        <div class="warn mk-moderation" key={m.eventId}>
          ограничение релея: {m.action} · {m.reason || 'без причины'} · {m.until > 0 ? `до ${unixDate(m.until)}` : 'бессрочно'} · {m.relay}
        </div>
      ))}
      <div class={hit.verified ? 'ok' : 'warn'}>{hit.verified ? 'подпись проверена' : 'подпись не проверена'}</div>
      {hit.roles.length > 0 && <div><span class="muted">роли:</span> {hit.roles.join(', ')}</div>}
      {hit.skills.length > 0 && <div><span class="muted">навыки:</span> {hit.skills.join(', ')}</div>}
      {hit.about && <div class="mk-about">{hit.about}</div>}
      <QualChips quals={hit.qualifications} />
      <CopyField label="npub" value={hit.npub} />
      <CopyField label="событие" value={hit.eventId} />
      <div class="muted small">релей: {hit.relay} · время события: {unixDateTime(hit.createdAt)}</div>
      <div class="mk-row">
        <a href={VIEWER + encodeURIComponent(hit.npub)} target="_blank" rel="noopener noreferrer">открыть в Nostr-клиенте</a>
        <button onClick={() => setShowRaw(!showRaw)}>исходное событие (JSON)</button>
        {!p.own && <button onClick={p.onHide}>скрыть из поиска</button>}
        {!p.own && <button onClick={() => { handOver({ peer: chatPeer }); p.onOpen('chat'); }}>Написать кандидату в чат</button>}
      </div>
      {showRaw && <pre class="mk-raw">{raw ?? '—'}</pre>}
      {p.own ? (
        <div class="muted mk-own-card">Это ваша карточка: так её видят другие. Оценка, чат и заявка на доступ — для чужих карточек.</div>
      ) : <RateBlock subject={hit.pubkey} />}
      {p.own ? null : p.side === 'employer'
        ? <RequestBlock {...p} />
        : (
          <Card title="Что отсюда видно" class="mk-visible">
            <div class="muted">Это публичная карточка из релеев: заголовок, навыки, локация, ожидания и квалификации. Приватное резюме и файлы кандидат открывает только по заявке работодателя.</div>
          </Card>
        )}
    </Card>
  );
}

function RateBlock({ subject }: { subject: string }) {
  const act = useAction();
  const [stars, setStars] = useState(0);
  const [note, setNote] = useState('');
  const [mine, setMine] = useState<RatingView | null>(null);
  const load = async () => {
    const rows = await listOr<RatingView>('rating_list', { subject });
    setMine(rows.find((r) => r.relay === 'local') ?? null);
  };
  useEffect(() => { void load(); }, [subject]);
  const rate = () => {
    if (stars < 1) { act.say('rate', 'поставьте оценку от 1 до 5', true); return; }
    void act.run('rate', async () => {
      const r = await invoke<{ revealAfter: number; relays?: RelayAnswer[]; warnings?: string[]; aheadWarnings?: string[] }>('rating_set', { subject, rating: stars, note: note.trim(), order: '', publish: true });
      await load();
      // Stored here either way; a commitment no relay took is said as such.
      const text = `обязательство опубликовано; звёзды раскроются не раньше ${unixDateTime(r.revealAfter)}. Так оценка не выглядит местью за низкий балл.`;
      const said = r.relays ? publishSaid('Оценка сохранена, но обязательство не опубликовано', text, r.relays) : { text, warn: false };
      // Each relay that did not take it beside one that did (the answers of all are said already when
      // none did), and an own version dated too far ahead.
      const more = said.warn ? (r.aheadWarnings ?? []) : (r.warnings ?? []);
      return more.length ? { text: [said.text, ...more].join('; '), warn: true } : said;
    });
  };
  return (
    <Card title="Оценить исполнителя" class="mk-rate">
      {mine && <div class="muted small">ваша оценка: ★ {mine.rating}</div>}
      <div class="mk-stars">
        {[1, 2, 3, 4, 5].map((n) => (
          <button key={n} class={n <= stars ? 'on' : ''} data-star={n} onClick={() => setStars(n)}>★</button>
        ))}
      </div>
      <textarea maxLength={280} placeholder="заметка (до 280 символов)" value={note} onInput={onText(setNote)} />
      <Btn act={act} at="rate" label={mine ? 'обновить оценку' : 'оценить'} busyLabel="Публикую…" onClick={rate} />
      <Msg act={act} at="rate" />
    </Card>
  );
}

const OUT_STATE: Record<string, string> = { granted: 'доступ открыт', expired: 'срок истёк', sent: 'ждёт ответа', revoked: 'доступ отозван' };

function RequestBlock(p: Props) {
  const act = useAction();
  const pubkey = p.detail.hit.pubkey;
  const [scope, setScope] = useState<string[]>(['experience']);
  const [purpose, setPurpose] = useState('');
  const [days, setDays] = useState(14);
  const existing = p.outgoing.find((r) => r.candidate.toLowerCase() === pubkey.toLowerCase());
  const waiting = existing?.state === 'sent';
  const toggle = (id: string) => setScope(inSectionOrder(scope.includes(id) ? scope.filter((s) => s !== id) : [...scope, id]));
  // A request no relay took stays stored as sent; it is said as a warning with the relays' answers.
  const [unsent, setUnsent] = useState<PublishSummary | null>(null);
  // «Повторить» runs under its own key: only the pressed button says that it sends.
  const send = (at = 'request') => act.run(at, async () => {
    const r = await invoke<PublishSummary>('request_send', { password: '', candidate: pubkey, scope, purpose, ttlSeconds: days * 86400 });
    await p.reloadOutgoing();
    void p.refresh();
    setUnsent(r.okCount === 0 ? r : null);
    if (r.okCount === 0) return;
    return `Заявка отправлена (${days} дн.): ${r.summary}`;
  });
  return (
    <Card title="Запросить доступ к приватному резюме" class="mk-request">
      {existing && (
        <div class="mk-existing">
          Заявка этому кандидату уже есть: {ruDate(existing.createdAt)} · {OUT_STATE[existing.state] ?? existing.state}
          {existing.expiresAt > 0 && existing.state === 'sent' && ` · ответ ждём до ${unixDate(existing.expiresAt)}`}
          {existing.state === 'granted' && existing.grantId && (
            <button onClick={() => { handOver({ grantId: existing.grantId! }); p.onOpen('resumes'); }}>Открыть резюме</button>
          )}
        </div>
      )}
      <div class="mk-row mk-sections">
        {SECTIONS.map(([id, label]) => (
          <label key={id}><input type="checkbox" data-section={id} checked={scope.includes(id)} onChange={() => toggle(id)} /> {label}</label>
        ))}
      </div>
      <div class="muted small">Зачем нужен доступ</div>
      <textarea value={purpose} onInput={onText(setPurpose)} />
      <div class="mk-row">
        {PURPOSES.map((x) => <button key={x} onClick={() => setPurpose(x)}>{x}</button>)}
      </div>
      <label class="muted small">Срок ожидания ответа{' '}
        <select value={String(days)} onChange={(e) => setDays(Number((e.target as HTMLSelectElement).value))}>
          {WAIT_DAYS.map((d) => <option key={d} value={String(d)}>{d} дней</option>)}
        </select>
      </label>
      <div class="mk-row">
        <Btn act={act} at="request" label="Отправить заявку" busyLabel="Отправляю…" disabled={scope.length === 0 || waiting} onClick={() => void send()} />
        <button onClick={() => p.onOpen('requests')}>Мои заявки и статусы →</button>
      </div>
      <Msg act={act} at={['request', 'request-retry']} />
      {unsent && <Unsent summary={unsent} onRetry={() => void send('request-retry')} act={act} at="request-retry" />}
    </Card>
  );
}

// The warning of a request that no relay accepted, with the relays' answers and a retry.
export function Unsent({ summary, onRetry, act, at }: { summary: PublishSummary; onRetry: () => void; act: ReturnType<typeof useAction>; at: string }) {
  return (
    <div class="warn note mk-unsent" data-unsent={at}>
      <div>Заявку не принял ни один релей (принято релеями: 0 из {summary.total}). Ответы релеев: {relayAnswers(summary.relays) || 'нет релеев'}.</div>
      <div class="mk-row">
        <span class="mk-grow">Заявка сохранена, но кандидат её не получит, пока её не примет релей.</span>
        <Btn act={act} at={at} label="Повторить" busyLabel="Отправляю…" onClick={onRetry} />
      </div>
    </div>
  );
}
