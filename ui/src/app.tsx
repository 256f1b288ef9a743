import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, hasBridge, invoke } from './bridge';
import { beep } from './beep';
import {
  NAV, ROLES, VIEW_ICONS, notifyKey, parseRole, roleViews, viewOfInboxRow, viewOfKind, viewTitle,
  type Role, type Side, type View,
} from './model';
import type { AppEvent, InboxRow, LockStatus, NodeOverview, NotifySettings, Readiness, UiPrefs } from './types';
import type { WatchStatus } from './market/records';
import { Wizard, ownScreen, type Handover } from './own/routes';
import { MarketView, isMarketView } from './market';
import { handOver } from './market/handover';
import { Icon } from './icons';
import { eventBody } from './labels';

const SIDE_KEY = 'tarnwick_side';
const STATUS_POLL_MS = 30_000;
const REFRESH_DEBOUNCE_MS = 1500;
const TOAST_MS = 8000;

function readSide(): Side {
  try {
    return localStorage.getItem(SIDE_KEY) === 'employer' ? 'employer' : 'worker';
  } catch {
    return 'worker';
  }
}

async function desktopNotify(title: string, body: string): Promise<void> {
  if (!hasBridge()) return;
  try {
    const n = await import('./notify');
    let granted = await n.isPermissionGranted();
    if (!granted) granted = (await n.requestPermission()) === 'granted';
    if (granted) n.sendNotification({ title, body });
  } catch {
    /* notifications fail silently */
  }
}

interface Toast { id: number; event: AppEvent }
// "fetch-warnings": the relays whose older gift wraps a fetch left unread (empty: none).
interface FetchWarnings { command: string; warnings: unknown[] }
const FETCH_LEADS: Record<string, string> = {
  requests_fetch: 'Заявки из релеев прочитаны не полностью',
  grants_fetch: 'Гранты из релеев прочитаны не полностью',
  watch: 'Живое наблюдение отклонило сообщение',
};

// The live connection's figure: relays online among those the watcher follows.
export function liveCount(s: WatchStatus | null): { online: number; total: number } | null {
  if (!s?.running) return null;
  return { online: s.relays.filter((r) => r.state === 'online').length, total: s.relays.length };
}

export function App() {
  const [lock, setLock] = useState<LockStatus | null>(null);
  const [prefs, setPrefs] = useState<UiPrefs | null>(null);
  const [overview, setOverview] = useState<NodeOverview | null>(null);
  const [readiness, setReadiness] = useState<Readiness | null>(null);
  const [banner, setBanner] = useState<string | null>(null);
  const [view, setView] = useState<View>('overview');
  const [side, setSide] = useState<Side>(readSide);
  const [toast, setToast] = useState<Toast | null>(null);
  // What the last requests and grants fetches left unread, per command, until hidden.
  const [fetchNotes, setFetchNotes] = useState<Record<string, string[]>>({});
  // The watcher's status (header, side bar, chat and relay table read this one copy) and the
  // inbox rows behind the unread counts; both are read with the overview.
  const [live, setLive] = useState<WatchStatus | null>(null);
  const [inboxRows, setInboxRows] = useState<InboxRow[] | null>(null);
  // The watcher is started on the application's screens only (not in the wizard or the lock screen).
  const appRef = useRef(false);
  const startingRef = useRef(false);
  // What the own screens hand to the market screens (a query, a grant to open, a chat peer).
  const setHandover = (h: Handover) => handOver({ query: h.query, grantId: h.grant, peer: h.peer });
  const notifyRef = useRef<NotifySettings | null>(null);
  const debounceRef = useRef<number | null>(null);

  const unlockedRef = useRef(false);
  const loadLock = useCallback(async () => {
    try {
      const l = await invoke<LockStatus>('lock_status');
      unlockedRef.current = l?.unlocked === true;
      setLock(l);
    } catch (e) {
      setBanner(errorText(e));
    }
  }, []);

  const loadPrefs = useCallback(async () => {
    try {
      setPrefs(await invoke<UiPrefs>('ui_prefs_get'));
    } catch (e) {
      setBanner(errorText(e));
    }
  }, []);

  // Starts the watcher when the session is unlocked on an ordinary screen and no run is live.
  const ensureWatch = useCallback(async (s: WatchStatus | null) => {
    if (!s || s.running || !appRef.current || startingRef.current) return;
    startingRef.current = true;
    try {
      setLive(await invoke<WatchStatus>('watch_start'));
    } catch {
      /* the next refresh tries again */
    } finally {
      startingRef.current = false;
    }
  }, []);

  const loadLive = useCallback(async () => {
    let s: WatchStatus | null = null;
    try {
      s = await invoke<WatchStatus>('watch_status');
    } catch {
      /* no status: nothing live to show */
    }
    setLive(s);
    await ensureWatch(s);
  }, []);

  const refresh = useCallback(async () => {
    // A key made on a screen (settings) unlocks the session: the status shows it at once.
    if (!unlockedRef.current) await loadLock();
    try {
      setOverview(await invoke<NodeOverview>('node_overview'));
      setBanner(null);
    } catch (e) {
      setBanner(errorText(e));
    }
    const rows = invoke<InboxRow[]>('inbox_list').then((r) => setInboxRows(Array.isArray(r) ? r : [])).catch(() => setInboxRows(null));
    try {
      setReadiness(await invoke<Readiness>('node_readiness', { role: null }));
    } catch {
      setReadiness(null);
    }
    await Promise.all([rows, appRef.current ? loadLive() : null]);
  }, []);

  // Start: lock status, preferences and notification switches.
  useEffect(() => {
    void loadLock();
    void loadPrefs();
    invoke<NotifySettings>('notify_settings_get')
      .then((n) => { notifyRef.current = n; })
      .catch(() => { notifyRef.current = null; });
  }, []);

  const unlocked = lock?.unlocked === true;

  // Lock status upkeep: every 30 s while unlocked; on focus and visibility changes always.
  useEffect(() => {
    if (!unlocked) return;
    const t = window.setInterval(() => { void loadLock(); if (appRef.current) void loadLive(); }, STATUS_POLL_MS);
    return () => window.clearInterval(t);
  }, [unlocked]);
  useEffect(() => {
    const on = () => void loadLock();
    window.addEventListener('focus', on);
    document.addEventListener('visibilitychange', on);
    return () => {
      window.removeEventListener('focus', on);
      document.removeEventListener('visibilitychange', on);
    };
  }, []);

  // Turning unlocked refreshes the overview at once.
  useEffect(() => {
    if (unlocked) void refresh();
  }, [unlocked]);

  // UI events while unlocked.
  useEffect(() => {
    if (!unlocked) return;
    const stops: (() => void)[] = [];
    let closed = false;
    import('./event')
      .then((ev) => ev.listen<AppEvent>('app-event', (e) => {
        if (debounceRef.current === null) {
          debounceRef.current = window.setTimeout(() => {
            debounceRef.current = null;
            void refresh();
          }, REFRESH_DEBOUNCE_MS);
        }
        const settings = notifyRef.current;
        const key = e && typeof e.kind === 'string' ? notifyKey(e.kind) : null;
        if (!settings || !key || !settings[key]) return;
        setToast({ id: Date.now(), event: e });
        if (settings.sound) beep();
        if (settings.desktop) void desktopNotify(String(e.title ?? ''), eventBody(e.kind, String(e.body ?? '')));
      }))
      .then((u) => { if (closed) u(); else stops.push(u); })
      .catch(() => {});
    import('./event')
      .then((ev) => ev.listen<FetchWarnings>('fetch-warnings', (w) => {
        if (!w || typeof w.command !== 'string' || !Array.isArray(w.warnings)) return;
        const lines = w.warnings.map(String);
        holdPlace();
        setFetchNotes((all) => {
          const next = { ...all };
          if (lines.length) next[w.command] = lines; else delete next[w.command];
          return next;
        });
      }))
      .then((u) => { if (closed) u(); else stops.push(u); })
      .catch(() => {});
    import('./event')
      .then((ev) => ev.listen<WatchStatus>('watch-status', (s) => { if (s && typeof s === 'object') setLive(s); }))
      .then((u) => { if (closed) u(); else stops.push(u); })
      .catch(() => {});
    return () => {
      closed = true;
      stops.forEach((u) => u());
    };
  }, [unlocked]);

  // The toast disappears 8 s after it appeared; a newer one restarts the time. Tests that look
  // at a toast after slow steps set `window.__twHoldToasts`: it then stays until clicked or
  // replaced.
  useEffect(() => {
    if (!toast || (window as { __twHoldToasts?: boolean }).__twHoldToasts === true) return;
    const t = window.setTimeout(() => setToast(null), TOAST_MS);
    return () => window.clearTimeout(t);
  }, [toast?.id]);

  const role: Role = parseRole(prefs?.role);
  const effSide: Side = role === 'both' ? side : role;

  // The application's screens with an unlocked session: the watcher should run.
  const inApp = unlocked && prefs?.wizardDone === true;
  useEffect(() => {
    appRef.current = inApp;
    if (inApp) void loadLive();
    else setLive(null);
  }, [inApp]);

  // Unread rows by the screen that shows them; only the role's screens count. Without the rows
  // the inbox screen carries the overview's figure.
  const views = roleViews(role);
  const unreadOn = (v: View): number => {
    if (!inboxRows) return v === 'inbox' && views.includes('inbox') ? overview?.counts.inboxUnread ?? 0 : 0;
    return views.includes(v) ? inboxRows.filter((r) => !r.read && viewOfInboxRow(r) === v).length : 0;
  };
  const unreadTotal = unreadOn('inbox') + unreadOn('resumes');
  const unreadView: View = unreadOn('inbox') > 0 || !views.includes('resumes') ? 'inbox' : 'resumes';
  const liveFigure = liveCount(live);
  // The readiness list ticks relays only while one answers: read it again when the watcher's
  // word on that changes (a relay came online, or none is left that answers).
  const reach = !live?.running ? '' : live.relays.some((r) => r.state === 'online') ? 'on'
    : live.relays.some((r) => r.state === 'error') ? 'off' : '';
  useEffect(() => {
    if (!reach || !appRef.current) return;
    invoke<Readiness>('node_readiness', { role: null }).then(setReadiness).catch(() => {});
  }, [reach]);

  useEffect(() => {
    if (prefs && !roleViews(role).includes(view)) setView('overview');
  }, [prefs, role]);

  // Every screen opens at its top: the scrolling area is shared by all views.
  const mainRef = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    const m = mainRef.current;
    if (m) { m.scrollTop = 0; m.scrollLeft = 0; }
  }, [view, effSide]);

  // The strip of fetch warnings comes and goes above the screen: a screen scrolled down keeps
  // what is in sight where it was (the desktop's WebKit does not anchor the scroll itself).
  const placeRef = useRef<{ scroll: number; top: number } | null>(null);
  const viewTop = () => {
    const m = mainRef.current;
    const v = m?.querySelector<HTMLElement>(':scope > section.view');
    return m && v ? v.getBoundingClientRect().top - m.getBoundingClientRect().top + m.scrollTop : null;
  };
  const holdPlace = () => {
    const top = viewTop();
    placeRef.current = top === null ? null : { scroll: mainRef.current!.scrollTop, top };
  };
  useLayoutEffect(() => {
    const held = placeRef.current;
    placeRef.current = null;
    const top = viewTop();
    if (!held || top === null || held.scroll === 0) return;
    mainRef.current!.scrollTop = held.scroll + (top - held.top);
  }, [fetchNotes]);

  const lockNow = async () => {
    try { await invoke('lock_session'); } catch { /* ignored */ }
    setOverview(null);
    setLive(null);
    await loadLock();
  };

  const switchSide = (s: Side) => {
    setSide(s);
    try { localStorage.setItem(SIDE_KEY, s); } catch { /* ignored */ }
    setView('overview');
  };

  const finishWizard = async (next?: View) => {
    await Promise.all([loadPrefs(), loadLock()]);
    if (next) setView(next);
    void refresh();
  };

  if (!lock || !prefs) {
    return (
      <div class="loading">
        <div>Загрузка узла…</div>
        {banner && <div class="error">{banner}</div>}
      </div>
    );
  }
  if (lock.keystore && !lock.unlocked) return <LockScreen npub={lock.npub} onUnlocked={loadLock} />;
  if (!prefs.wizardDone) return <Wizard prefs={prefs} onPrefs={setPrefs} onDone={finishWizard} />;

  const [title, subtitle] = viewTitle(view, role);
  const info = ROLES[role];
  return (
    <div class="app">
      <aside class="sidebar">
        <div class="brand">
          <span class="mark">t</span>
          <div><b>tarnwick</b><div class="muted small">личный узел · v0.12.0</div></div>
        </div>
        <div class="role-badge" title="Роль интерфейса: меняется в «Настройках»">
          <Icon ch={info.icon} />
          <div><div>{info.label}</div><div class="muted small">{info.tagline}</div></div>
        </div>
        <nav>
          {NAV[role].map((g) => (
            <div class="group" key={g.title}>
              <div class="group-title">{g.title}</div>
              {g.items.map(([v, label]) => {
                const count = v === 'inbox' || v === 'resumes' ? unreadOn(v) : v === 'chat' ? overview?.counts.chatUnread : 0;
                return (
                  <div
                    key={v}
                    class={'nav-item' + (v === view ? ' current' : '')}
                    data-view={v}
                    tabIndex={0}
                    role="button"
                    onClick={() => setView(v)}
                    onKeyDown={(e) => { if (e.key === 'Enter') setView(v); }}
                  >
                    <Icon ch={VIEW_ICONS[v]} /> {label}
                    {count ? <span class="count">{count}</span> : null}
                  </div>
                );
              })}
            </div>
          ))}
        </nav>
        <div class="foot">
          {overview ? (
            <>
              <div title="живое соединение: релеи онлайн из тех, что слушает узел (с чтением)">
                <span class={'dot' + (liveFigure && liveFigure.online > 0 ? ' on' : '')} /> релеев онлайн: {liveFigure ? `${liveFigure.online}/${liveFigure.total}` : live ? 'приём выключен' : '—'}
              </div>
              <div class="muted small">с записью (публикация): {overview.relays.write} из {overview.relays.total}</div>
              <div class="muted small">SQLite · schema v{overview.info.schema} · {overview.info.version}</div>
            </>
          ) : (
            <div class="muted small">ядро не отвечает</div>
          )}
          {prefs.role && prefs.roleSetAt && (
            <div class="muted small">режим: {prefs.roleLabel} · с {new Date(prefs.roleSetAt).toLocaleDateString('ru-RU')}</div>
          )}
        </div>
      </aside>
      <main ref={mainRef}>
        <header>
          <div class="titles">
            <h1 title={title}>{title}</h1>
            <div class="muted">{subtitle}</div>
          </div>
          <div class="tools">
          {role === 'both' ? (
            <div class="mode-switch" title="Роль «две стороны»: переключение режима">
              <button class={effSide === 'worker' ? 'on' : ''} onClick={() => switchSide('worker')}><Icon ch="👤" /> <span class="label">работник</span></button>
              <button class={effSide === 'employer' ? 'on' : ''} onClick={() => switchSide('employer')}><Icon ch="🏢" /> <span class="label">работодатель</span></button>
            </div>
          ) : (
            <button class="pill" title="Роль интерфейса — сменить в настройках" onClick={() => setView('settings')}>
              <Icon ch={info.icon} /> <span class="label">{info.label}</span>
            </button>
          )}
          <span class="pill" title="релеи онлайн: живое соединение, из тех, что слушает узел">
            <Icon ch="🛰" /> <span class="label short">приём</span> {liveFigure ? `${liveFigure.online}/${liveFigure.total}` : live ? 'выкл' : '—'}
          </span>
          <span class="pill" title="trust score"><Icon ch="★" /> {overview ? overview.trust.score : '—'}</span>
          <button class="pill" title="непрочитанные заявки" onClick={() => setView(unreadView)}><Icon ch="✉" /> {overview ? unreadTotal : '—'}</button>
          <button title="Обновить" onClick={() => void refresh()}><Icon ch="↻" /> <span class="label short">Обновить</span></button>
          {lock.keystore && (
            <button title="Забыть пароль сессии (потребуется ввести заново)" onClick={() => void lockNow()}><Icon ch="🔒" /> <span class="label">Заблокировать</span></button>
          )}
          </div>
        </header>
        {banner && (
          <div class="banner error">
            <b>Ядро узла недоступно.</b> Страница работает только внутри программы tarnwick-node. <span class="detail">{banner}</span>
          </div>
        )}
        {Object.keys(fetchNotes).length > 0 && (
          <div class="banner-warn fetch-notes" data-fetch-warnings>
            {Object.entries(fetchNotes).map(([cmd, lines]) => (
              <div key={cmd} data-fetch-warnings-of={cmd}>
                <b>{FETCH_LEADS[cmd] ?? 'Релеи прочитаны не полностью'}</b>
                {lines.map((l, i) => <div key={i} class="small">{l}</div>)}
              </div>
            ))}
            <button onClick={() => { holdPlace(); setFetchNotes({}); }}>Скрыть</button>
          </div>
        )}
        <section class="view" data-view={view} data-side={effSide}>
          {ownScreen({ view, side: effSide, prefs, overview, readiness, notifyRef, setPrefs, setView, setBanner, setHandover, refresh }) ?? (isMarketView(view) ? (
            <MarketView view={view} side={effSide} onOpen={setView} refresh={refresh} live={live} onLive={setLive} />
          ) : (
            <div class="placeholder"><Icon ch={VIEW_ICONS[view]} /> {title}</div>
          ))}
        </section>
      </main>
      {toast && (
        <div class="toast" role="status" onClick={() => { setView(viewOfKind(toast.event.kind, role)); setToast(null); }}>
          <b>{String(toast.event.title ?? '')}</b>
          <div>{eventBody(toast.event.kind, String(toast.event.body ?? ''))}</div>
        </div>
      )}
    </div>
  );
}

function LockScreen({ npub, onUnlocked }: { npub: string | null; onUnlocked: () => Promise<void> }) {
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The window keeps the tooltip of what was under the pointer until the pointer moves; a scroll
  // makes the view look again at what lies under it now, the lock screen.
  useEffect(() => {
    const root = document.scrollingElement as HTMLElement | null;
    if (!root) return;
    document.body.style.minHeight = 'calc(100% + 1px)';
    root.scrollTop = 1;
    const frame = requestAnimationFrame(() => { root.scrollTop = 0; document.body.style.minHeight = ''; });
    return () => { cancelAnimationFrame(frame); root.scrollTop = 0; document.body.style.minHeight = ''; };
  }, []);
  const unlock = async () => {
    if (!password || busy) return;
    setBusy(true);
    try {
      await invoke('unlock_session', { password });
      setPassword('');
      setError(null);
      await onUnlocked();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="lock">
      <div class="lock-card">
        <div class="brand"><span class="mark">t</span><b>tarnwick</b></div>
        <div class="muted">личный узел · разблокировка</div>
        <p class="hint">
          Пароль keystore вводится <b>один раз за запуск</b>: он держится только в памяти и исчезает после закрытия приложения. В остальных формах пароль больше не спрашивается.
        </p>
        {npub && <div class="npub">{npub.slice(0, 28)}…</div>}
        <input
          type="password"
          placeholder="пароль от ключа"
          autoFocus
          value={password}
          onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => { if (e.key === 'Enter') void unlock(); }}
        />
        {error && <div class="error">{error}</div>}
        <button disabled={!password || busy} onClick={() => void unlock()}>{busy ? 'Работаю…' : 'Разблокировать'}</button>
      </div>
    </div>
  );
}
