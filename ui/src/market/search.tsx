// Market and candidate search: index sync, search with filters, hiding, the card detail.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke, systemText } from '../bridge';
import {
  Btn, Card, Msg, type ScreenProps, cut, listOr, rfcShort, unixDate, useAction,
} from './common';
import { CardDetailView } from './detail';
import { take } from './handover';
import { HitCard } from './hitcard';
import { type JournalFetch, journalOf, readSaid, syncWarning } from '../reach';
import { useReveal } from '../reveal';
import type {
  CardDetail, DirectoryStats, GrantView, HiddenProfile, OutgoingRequestView, ProfileView, SearchHit, SyncReport,
} from './records';

const SYNC_AGE_MS = 300_000;

interface Form { query: string; remoteOnly: boolean; location: string; qual: string; qualifiedOnly: boolean; trustedOnly: boolean }
const EMPTY: Form = { query: '', remoteOnly: false, location: '', qual: '', qualifiedOnly: false, trustedOnly: false };

const searchArgs = (f: Form) => ({
  query: f.query, remoteOnly: f.remoteOnly, location: f.location, limit: 50,
  qualification: f.qual.trim() === '' ? null : f.qual, qualifiedOnly: f.qualifiedOnly,
  trustedIssuersOnly: f.trustedOnly, side: 'worker',
});

export function SearchScreen({ side, onOpen, refresh }: ScreenProps) {
  const act = useAction();
  const [form, setFormState] = useState<Form>(EMPTY);
  const formRef = useRef<Form>(EMPTY);
  const setForm = (f: Form) => { formRef.current = f; setFormState(f); };
  const [stats, setStats] = useState<DirectoryStats | null>(null);
  const statsRef = useRef<DirectoryStats | null>(null);
  const lastSync = useRef<number | null>(null);
  const [phase, setPhase] = useState<'sync' | 'search'>('search');
  const [report, setReport] = useState<SyncReport | null>(null);
  const [syncError, setSyncError] = useState<string | null>(null);
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [hidden, setHidden] = useState<HiddenProfile[]>([]);
  const [grants, setGrants] = useState<GrantView[]>([]);
  const [outgoing, setOutgoing] = useState<OutgoingRequestView[]>([]);
  const [own, setOwn] = useState<ProfileView | null>(null);
  const [detail, setDetail] = useState<CardDetail | null>(null);
  const [ownKey, setOwnKey] = useState<string | null>(null);

  const loadStats = async () => {
    try {
      const s = await invoke<DirectoryStats>('profiles_stats');
      statsRef.current = s;
      setStats(s);
    } catch { /* stays as it was */ }
  };
  const loadHidden = async () => setHidden(await listOr<HiddenProfile>('search_hidden'));
  const loadOutgoing = async () => setOutgoing(await listOr<OutgoingRequestView>('requests_outgoing'));

  const sync = async () => {
    setPhase('sync');
    lastSync.current = Date.now();
    try {
      setReport(await invoke<SyncReport>('profiles_sync'));
      setSyncError(null);
    } catch (e) {
      setReport(null);
      setSyncError(errorText(e));
    }
    await loadStats();
  };

  const searchBody = async (over: Partial<Form> = {}, force = false) => {
    const f = { ...formRef.current, ...over };
    setForm(f);
    let synced = false;
    const last = lastSync.current ?? (statsRef.current?.lastSyncAt ? Date.parse(statsRef.current.lastSyncAt) : NaN);
    const age = Number.isFinite(last) ? Date.now() - last : Infinity;
    if (force || age > SYNC_AGE_MS) {
      await sync();
      synced = true;
    }
    setPhase('search');
    let found = await invoke<SearchHit[]>('profiles_search', searchArgs(f));
    if (found.length === 0 && !synced) {
      await sync();
      setPhase('search');
      found = await invoke<SearchHit[]>('profiles_search', searchArgs(f));
    }
    setHits(found);
  };
  const search = (over: Partial<Form> = {}, force = false, at = 'search') => act.run(at, () => searchBody(over, force));

  useEffect(() => {
    invoke<{ pubkey: string | null }>('lock_status').then((l) => setOwnKey(l?.pubkey?.toLowerCase() ?? null)).catch(() => {});
    void (async () => {
      await loadStats();
      const q = take('query');
      await search(q ? { query: q } : {});
      const [g, o, p] = await Promise.all([
        listOr<GrantView>('grants_list'),
        listOr<OutgoingRequestView>('requests_outgoing'),
        invoke<ProfileView | null>('profile_get').catch(() => null),
        loadHidden(),
      ]);
      setGrants(g);
      setOutgoing(o);
      setOwn(p as ProfileView | null);
    })();
  }, []);

  const hide = (pubkey: string) => act.run('hide', async () => {
    const h = await invoke<HiddenProfile>('search_hide', { pubkey, days: 30, reason: '' });
    await loadHidden();
    setHits((list) => list && list.filter((x) => x.pubkey !== pubkey));
    setDetail((d) => (d && d.hit.pubkey === pubkey ? null : d));
    return h.until > 0 ? `Скрыто из поиска до ${unixDate(h.until)}` : 'Скрыто из поиска, пока не вернёте вручную';
  });

  const unhide = (pubkey: string) => act.run('unhide', async () => {
    await invoke('search_unhide', { pubkey });
    await loadHidden();
    await searchBody();
    return 'Карточка снова в поиске';
  });

  const clearHidden = () => act.run('unhide', async () => {
    await invoke('search_hidden_clear');
    await loadHidden();
    await searchBody();
    return 'Все скрытия сняты';
  });

  const openDetail = (pubkey: string) => act.run('detail', async () => {
    const d = await invoke<CardDetail | null>('profile_detail', { pubkey });
    if (!d) return 'Карточки нет в индексе';
    setDetail(d);
  });

  const bySkills = () => {
    const skills = (own?.skills ?? '').split(',').map((s) => s.trim()).filter(Boolean).slice(0, 3);
    void search({ query: skills.join(' ') }, false, 'skills');
  };
  const byLocation = () => void search({ location: own?.location ?? '' }, false, 'place');

  const received = grants.filter((g) => g.role === 'received');
  const fetchGrants = () => act.run('grants', async () => {
    const got = journalOf(await invoke<JournalFetch<GrantView>>('grants_fetch', { password: null, withReport: true }));
    const list = got.items;
    setGrants(list);
    void refresh();
    return readSaid('Гранты не прочитаны', `Грантов получено: ${list.filter((g) => g.role === 'received').length}`, got.relays, got.unanswered);
  });

  const set = (k: keyof Form) => (e: Event) => {
    const t = e.target as HTMLInputElement;
    setForm({ ...formRef.current, [k]: t.type === 'checkbox' ? t.checked : t.value });
  };
  const searching = phase === 'sync' ? 'Обновляю индекс из релеев…' : 'Ищу…';

  return (
    <div class="mk-screen mk-search">
      <Card>
        <div class="mk-row">
          <input class="mk-grow" placeholder="навыки, роль, технологии" value={form.query}
            onInput={set('query')} onKeyDown={(e) => { if (e.key === 'Enter') void search(); }} />
          <Btn act={act} at="search" label="Искать" busyLabel={searching} onClick={() => void search()} />
          <Btn act={act} at="sync" label="Обновить индекс" busyLabel={searching}
            onClick={() => void search({}, true, 'sync')} />
        </div>
        <div class="mk-row mk-filters">
          <label><input type="checkbox" checked={form.remoteOnly} onChange={set('remoteOnly')} /> только удалёнка</label>
          <input placeholder="локация" value={form.location} onInput={set('location')} />
          <input placeholder="квалификация" value={form.qual} onInput={set('qual')} />
          <label><input type="checkbox" checked={form.qualifiedOnly} onChange={set('qualifiedOnly')} /> только с квалификациями</label>
          <label><input type="checkbox" checked={form.trustedOnly} onChange={set('trustedOnly')} /> только доверенные издатели</label>
        </div>
        {side === 'worker' && (
          <div class="mk-row">
            <Btn act={act} at="skills" label="по моим навыкам" disabled={!own} onClick={bySkills} />
            <Btn act={act} at="place" label="по моей локации" disabled={!own} onClick={byLocation} />
          </div>
        )}
        <div class="muted small mk-stats">
          {stats
            ? `в индексе карточек: ${stats.profiles} · модерация: ${stats.moderation} · квалификаций: ${stats.qualifications} · синхронизация: ${stats.lastSyncAt ? rfcShort(stats.lastSyncAt) : 'ещё не было'}`
            : '—'}
        </div>
        <Msg act={act} at={['search', 'sync', 'skills', 'place']} />
        {syncError && <div class="error note mk-sync-error">{syncError}</div>}
        {report && <SyncView report={report} />}
      </Card>

      {side === 'worker' && hits && <MarketNearby hits={hits} />}

      <Msg act={act} at={['hide', 'unhide', 'detail']} />
      {detail && (
        <CardDetailView
          detail={detail} side={side} outgoing={outgoing} onOpen={onOpen}
          own={ownKey !== null && detail.hit.pubkey.toLowerCase() === ownKey}
          onClose={() => setDetail(null)} onHide={() => hide(detail.hit.pubkey)}
          reloadOutgoing={loadOutgoing} refresh={refresh}
        />
      )}

      <div class="mk-hits">
        {hits === null ? null : hits.length === 0 ? (
          <div class="muted mk-empty">Ничего не найдено</div>
        ) : hits.map((h) => (
          <HitCard key={h.pubkey} hit={h} onOpen={() => void openDetail(h.pubkey)}>
            {h.pubkey.toLowerCase() !== ownKey && (
              <Btn act={act} at="hide" label="скрыть" busyLabel="скрываю…" class="mk-hide" onClick={() => void hide(h.pubkey)} />
            )}
          </HitCard>
        ))}
      </div>

      {hidden.length > 0 && (
        <Card title={`Скрытые из поиска (${hidden.length})`} class="mk-hidden">
          {hidden.map((h) => (
            <div class="mk-row" key={h.pubkey}>
              <span class="mk-grow">{h.headline || cut(h.npub || h.pubkey)}</span>
              <span class="muted small">{h.until > 0 ? `до ${unixDate(h.until)}` : 'бессрочно'}</span>
              <Btn act={act} at="unhide" label="вернуть в поиск" onClick={() => void unhide(h.pubkey)} />
            </div>
          ))}
          <Btn act={act} at="unhide" label="снять все скрытия" onClick={() => void clearHidden()} />
        </Card>
      )}

      {side === 'employer' && (
        <Card title="Мои гранты (полученные)" class="mk-my-grants">
          <div>Получено грантов: {received.length}</div>
          <div class="mk-row">
            <Btn act={act} at="grants" label="Прочитать из релеев" busyLabel="Читаю…" onClick={() => void fetchGrants()} />
            <button disabled={act.busy !== null} onClick={() => onOpen('resumes')}>К резюме →</button>
          </div>
          <Msg act={act} at="grants" />
        </Card>
      )}
    </div>
  );
}

function SyncView({ report }: { report: SyncReport }) {
  const warn = syncWarning(report.relays);
  const ref = useReveal(warn);
  return (
    <div class="mk-sync">
      {warn ? (
        <div ref={ref} class="warn note" data-sync-warn>{warn} {report.summary}</div>
      ) : <div><span class="mk-badge ok">синхронизировано</span> {report.summary}</div>}
      {report.relays.map((r) => (
        <div class="small" key={r.url}>
          <span class={r.error ? 'error' : 'ok'}>{r.error ? 'ошибка' : 'ок'}</span> {r.url}
          {r.error
            ? <span class="error"> · {systemText(r.error, 'нет связи с релеем')}</span>
            : <span class="muted"> · карточек: {r.profiles} · модерация: {r.moderation} · квалификаций: {r.qualifications} · {r.latencyMs} мс{r.pruned > 0 ? ` · убрано удалённых: ${r.pruned}` : ''}</span>}
        </div>
      ))}
    </div>
  );
}

function distinct(values: string[], n: number): string[] {
  const out: string[] = [];
  for (const v of values.map((x) => x.trim()).filter(Boolean)) {
    if (!out.includes(v)) out.push(v);
    if (out.length === n) break;
  }
  return out;
}

function MarketNearby({ hits }: { hits: SearchHit[] }) {
  const places = distinct(hits.map((h) => h.location), 5);
  const salaries = distinct(hits.map((h) => h.salary), 3);
  return (
    <Card title="Рынок рядом с вами" class="mk-nearby">
      <div>карточек: {hits.length} · удалённо: {hits.filter((h) => h.remote).length} · с квалификациями: {hits.filter((h) => h.qualifications.length > 0).length}</div>
      {places.length > 0 && <div class="muted">локации: {places.join(', ')}</div>}
      {salaries.length > 0 && <div class="muted">ожидания: {salaries.join(' · ')}</div>}
    </Card>
  );
}
