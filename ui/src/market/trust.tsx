// Trust score, the trust event journal, own ratings and ratings waiting for their reveal.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { Btn, Card, Msg, type ScreenProps, cut, listOr, rfcShort, unixDateTime, useAction } from './common';
import type { PendingRating, RatingView, TrustEventView, TrustSnapshot } from './records';
import { trustKind, trustLevel, trustSubject } from '../labels';

function Ring({ score, level }: { score: number; level: string }) {
  const r = 52;
  const len = 2 * Math.PI * r;
  const part = Math.max(0, Math.min(1, score / 1000));
  return (
    <div class="mk-ring">
      <svg width="130" height="130" viewBox="0 0 130 130">
        <circle cx="65" cy="65" r={r} class="mk-ring-bg" />
        <circle cx="65" cy="65" r={r} class="mk-ring-fg" stroke-dasharray={`${len * part} ${len}`} transform="rotate(-90 65 65)" />
        <text x="65" y="62" text-anchor="middle" class="mk-ring-score">{score}</text>
        <text x="65" y="82" text-anchor="middle" class="mk-ring-of">из 1000</text>
      </svg>
      <span class="mk-badge ok mk-level">{trustLevel(level)}</span>
    </div>
  );
}

const num = (v: number | null) => (v === null || v === undefined ? '—' : String(Math.round(v * 100) / 100));

export function TrustScreen(_: ScreenProps) {
  const act = useAction();
  const [snap, setSnap] = useState<TrustSnapshot | null>(null);
  const [events, setEvents] = useState<TrustEventView[]>([]);
  const [ratings, setRatings] = useState<RatingView[]>([]);
  const [pending, setPending] = useState<PendingRating[]>([]);
  const loadAll = async () => {
    const [s, e, r, p] = await Promise.all([
      invoke<TrustSnapshot>('trust_snapshot').catch(() => null),
      listOr<TrustEventView>('trust_events'),
      listOr<RatingView>('rating_list', { subject: null }),
      listOr<PendingRating>('rating_pending'),
    ]);
    setSnap(s);
    setEvents(e);
    setRatings(r.filter((x) => x.relay === 'local'));
    setPending(p);
  };
  useEffect(() => { void loadAll(); }, []);
  const reveal = () => act.run('reveal', async () => {
    const r = await invoke<{ summary: string; failed?: number; incomplete?: number; warnings?: string[] }>(
      'rating_reveal', { powBits: null });
    await loadAll();
    // A reveal no relay took, or one a relay does not serve, stays waiting: said as a warning
    // naming each such relay with its answer.
    const warn = (r.failed ?? 0) > 0 || (r.incomplete ?? 0) > 0;
    return { text: [r.summary, ...(r.warnings ?? [])].join('; '), warn };
  });
  return (
    <div class="mk-screen mk-trust">
      <Card title="Trust score" class="mk-score">
        {snap ? (
          <div class="mk-row mk-top">
            <Ring score={snap.score} level={snap.level} />
            <div class="mk-grow">
              {snap.components.map((c) => (
                <div key={c.label} class="mk-component">
                  <b>{c.label}</b> {num(c.value)} / {num(c.max)}
                  <div class="muted small">{c.hint}</div>
                </div>
              ))}
              {snap.note && <div class="muted small">{snap.note}</div>}
            </div>
          </div>
        ) : <div class="muted">—</div>}
      </Card>
      {pending.length > 0 && (
        <Card title="Оценки, ждущие раскрытия" class="mk-pending">
          {pending.map((p) => (
            <div class="mk-row small" key={p.subject + p.orderRef}>
              <code>{cut(p.subject, 16)}</code><span>★ {p.rating}</span><span class="muted">раскрытие: {unixDateTime(p.revealAfter)}</span>
            </div>
          ))}
          <Btn act={act} at="reveal" label="раскрыть наступившие" busyLabel="Публикую…" onClick={() => void reveal()} />
          <Msg act={act} at="reveal" />
        </Card>
      )}
      <Card title="Журнал событий доверия" class="mk-events">
        {events.length === 0 ? <div class="muted">Событий нет</div> : (
          <table class="mk-table">
            <thead><tr><th>Событие</th><th>Субъект</th><th>Вес</th><th>Комментарий</th><th>Время</th><th /></tr></thead>
            <tbody>
              {events.map((e) => (
                <tr key={e.id}>
                  <td>{trustKind(e.kind)}</td><td>{cut(trustSubject(e.subject))}</td><td>{num(e.weight)}</td><td>{e.note}</td>
                  <td>{rfcShort(e.createdAt)}</td><td>{e.demo && <span class="mk-badge">демо</span>}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
      <Card title="Оценки, которые я поставил" class="mk-my-ratings">
        {ratings.length === 0 ? <div class="muted">Оценок нет</div> : (
          <table class="mk-table">
            <thead><tr><th>Кому</th><th>Оценка</th><th>Заметка</th><th>Время</th></tr></thead>
            <tbody>
              {ratings.map((r) => (
                <tr key={r.eventId}><td>{cut(r.subject)}</td><td>★ {num(r.rating)}</td><td>{r.note}</td><td>{unixDateTime(r.createdAt)}</td></tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
    </div>
  );
}
