// Direct chat: conversations, messages of one peer, the live connection and the keeping term.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import {
  Btn, HEX64, Msg, type ScreenProps, copyText, cut, listOr, npubOf, onText, peerHex as hexOf, rfcShort, shortKey, unixDate,
  useAction, useNames, useUiEvent,
} from './common';
import { type RelayMiss, readSaid } from '../reach';
import { useReveal } from '../reveal';
import { take } from './handover';
import { Icon } from '../icons';
import type { ChatMessageView, ConversationSummary, WatchStatus } from './records';

const PEER_KEY = 'tarnwick_chat_peer';
const TERMS: [string, number][] = [
  ['7 дней', 7], ['14 дней', 14], ['30 дней', 30], ['3 месяца', 90], ['6 месяцев', 180], ['1 год', 365],
];

function storePeer(p: string) {
  try { localStorage.setItem(PEER_KEY, p); } catch { /* ignored */ }
}
function storedPeer(): string | null {
  try { return localStorage.getItem(PEER_KEY); } catch { return null; }
}

export function connectionLine(s: WatchStatus | null): string {
  let line = 'живое соединение выключено';
  if (s?.running) {
    const online = s.relays.filter((r) => r.state === 'online').length;
    if (online > 0) line = `живое соединение: онлайн · ${online} из ${s.relays.length} релеев`;
    else if (s.relays.some((r) => r.state === 'connecting' || r.state === 'auth' || r.state === 'auth-ok')) line = 'живое соединение: подключается…';
    else line = 'живое соединение: релеи недоступны';
  }
  if (s?.lastEventAt) line += ` · последнее событие ${rfcShort(s.lastEventAt)}`;
  return line;
}

export function ChatScreen({ side, refresh, live, onLive }: ScreenProps) {
  const act = useAction();
  // The side bar's chat count follows every read, send and arrival.
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  const overview = () => void refreshRef.current();
  const [convs, setConvs] = useState<ConversationSummary[]>([]);
  const [peer, setPeerState] = useState<string | null>(null);
  const peerRef = useRef<string | null>(null);
  const setPeer = (p: string | null) => { peerRef.current = p; setPeerState(p); };
  const [messages, setMessages] = useState<ChatMessageView[]>([]);
  const [listError, setListError] = useState<string | null>(null);
  // The connection status is the frame's: it follows "watch-status" and every overview refresh.
  const status = live ?? null;
  const setStatus = (s: WatchStatus) => onLive?.(s);
  const [watchError, setWatchError] = useState<string | null>(null);
  const [ttl, setTtl] = useState(30);
  const [text, setText] = useState('');
  const [newOpen, setNewOpen] = useState(false);
  const [newPeer, setNewPeer] = useState('');
  // A message no relay accepted: stored as sent all the same, so it is marked and can be sent again.
  const [unsent, setUnsent] = useState<{ text: string; answers: string; id: string | null } | null>(null);

  const loadConvs = async () => setConvs(await listOr<ConversationSummary>('chat_conversations'));
  const loadMessages = async (p: string | null) => {
    try {
      const list = await invoke<ChatMessageView[]>('chat_list', { peer: p });
      setMessages(Array.isArray(list) ? list : []);
      setListError(null);
      return list;
    } catch (e) {
      setMessages([]);
      setListError(errorText(e));
      return [];
    }
  };

  const openPeer = async (raw: string) => {
    let p = raw.trim();
    if (!p) return;
    if (HEX64.test(p)) p = p.toLowerCase();
    if (p !== peerRef.current) setUnsent(null);
    setPeer(p);
    storePeer(p);
    const list = await loadMessages(p);
    await invoke('chat_read', { peer: p }).catch(() => {});
    await loadConvs();
    if (list.length > 0 && list[0].peer) {
      setPeer(list[0].peer);
      storePeer(list[0].peer);
    }
    overview();
  };

  useEffect(() => {
    void (async () => {
      const list = await listOr<ConversationSummary>('chat_conversations');
      setConvs(list);
      const p = take('peer') || storedPeer() || list[0]?.peer || null;
      if (p) await openPeer(p);
      else await loadMessages(null);
    })();
    invoke<WatchStatus>('watch_status').then(setStatus).catch(() => {});
    invoke<number>('chat_ttl_get').then((d) => { if (typeof d === 'number') setTtl(d); }).catch(() => {});
    invoke<WatchStatus>('watch_start')
      .then((s) => { setStatus(s); setWatchError(null); })
      .catch((e) => setWatchError(errorText(e)));
  }, []);

  useUiEvent<ChatMessageView>('chat-message', (m) => {
    void (async () => {
      const cur = peerRef.current;
      if (m && cur && (m.peer === cur || m.peerNpub === cur)) {
        void loadMessages(cur);
        if (document.hasFocus()) await invoke('chat_read', { peer: cur }).catch(() => {});
      }
      await loadConvs();
      overview();
    })();
  });
  useEffect(() => {
    const on = () => {
      const cur = peerRef.current;
      if (cur) void invoke('chat_read', { peer: cur }).catch(() => {}).then(async () => { await loadConvs(); overview(); });
    };
    window.addEventListener('focus', on);
    return () => window.removeEventListener('focus', on);
  }, []);

  const fetchHistory = () => act.run('fetch', async () => {
    const r = await invoke<{ new: number; conversations: ConversationSummary[]; warnings?: string[]; relays?: number; unanswered?: RelayMiss[] }>('chat_fetch', { password: '' });
    setConvs(r.conversations ?? []);
    await loadMessages(peerRef.current);
    overview();
    // Relays whose older wraps were left unread are named after the count, and those that did not answer.
    return readSaid('История не прочитана', [`история: новых сообщений ${r.new}`, ...(r.warnings ?? [])].join(' · '), r.relays, r.unanswered);
  });
  const reconnect = () => act.run('reconnect', async () => {
    await invoke('watch_stop');
    setStatus(await invoke<WatchStatus>('watch_start'));
    setWatchError(null);
    overview();
    return 'живые подписки перезапущены';
  });

  const NOT_TAKEN = 'сообщение не принято релеями: ';
  // A retry («Повторить») sends the stored message again under its own id, so the journal keeps
  // one row for it; only the pressed button says that it sends.
  const sendText = (t: string, retryId: string | null = null, at = retryId ? 'retry' : 'send') => {
    const cur = peerRef.current;
    if (!cur) { act.say(at, 'выберите диалог слева или создайте новый', true); return; }
    void act.run(at, async () => {
      let m: ChatMessageView;
      try {
        const args: Record<string, unknown> = { password: '', peer: cur, text: t };
        if (retryId) args.retryId = retryId;
        m = await invoke<ChatMessageView>('chat_send', args);
      } catch (e) {
        const msg = errorText(e);
        if (!msg.startsWith(NOT_TAKEN)) throw e;
        // Stored as sent: the newest own message of this text is the one the relays refused.
        if (!retryId) setText('');
        const list = await loadMessages(cur);
        const mine = retryId ? list.find((x) => x.id === retryId) : [...list].reverse().find((x) => x.direction === 'out' && x.text === t);
        setUnsent({ text: t, answers: msg.slice(NOT_TAKEN.length), id: mine?.id ?? null });
        await loadConvs();
        overview();
        return;
      }
      if (!retryId) setText('');
      setUnsent(null);
      await loadMessages(cur);
      if (m?.peer) { setPeer(m.peer); storePeer(m.peer); }
      await loadConvs();
      overview();
      const missed = m?.warnings ?? [];
      return missed.length ? `сообщение отправлено; ${missed.join('; ')}` : 'сообщение отправлено';
    });
  };
  const send = () => {
    const t = text.trim();
    if (!peerRef.current || t) sendText(t);
  };

  const changeTtl = (days: number) => act.run('ttl', async () => {
    const d = await invoke<number>('chat_ttl_set', { days });
    setTtl(typeof d === 'number' ? d : days);
  });

  const terms = TERMS.some(([, d]) => d === ttl) ? TERMS : [...TERMS, [`${ttl} дн.`, ttl] as [string, number]];
  const isCurrent = (c: ConversationSummary) => c.peer === peer || c.npub === peer;
  // People are named by their card in the directory, shown beside the key.
  const peerHex = convs.find(isCurrent)?.peer ?? messages[0]?.peer ?? hexOf(peer);
  // On the worker's side the other one is mostly an employer: its company's name comes first.
  const name = useNames([...convs.map((c) => c.peer), ...(peerHex ? [peerHex] : [])], side === 'worker' ? 'company' : 'card');
  // One name for the peer whatever form the key came in: the card's, else the npub shortened.
  const peerNpub = npubOf(peerHex) ?? peer ?? '';
  const peerName = (peerHex && name(peerHex)) || shortKey(peerNpub);
  const unsentRef = useReveal(unsent);
  // The list shows its newest message whole (with its «не принято релеями» mark) when it changes.
  const listRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const box = listRef.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [messages, unsent]);
  const copyPeer = () => void act.run('copy', async () => (await copyText(peerNpub))
    ? 'ключ собеседника скопирован'
    : 'Скопируйте ключ вручную');

  return (
    <div class="mk-screen mk-chat">
      <div class="mk-row mk-conn">
        <span class="mk-grow mk-conn-line">{connectionLine(status)}</span>
        <Btn act={act} at="fetch" label="Подтянуть историю" busyLabel="Читаю…" onClick={() => void fetchHistory()} />
        <Btn act={act} at="reconnect" label="Переподключить" busyLabel="Переподключаю…" onClick={() => void reconnect()} />
        <label class="muted small">срок хранения:{' '}
          <select value={String(ttl)} disabled={act.busy !== null}
            onChange={(e) => void changeTtl(Number((e.target as HTMLSelectElement).value))}>
            {terms.map(([label, d]) => <option key={d} value={String(d)}>{label}</option>)}
          </select>
        </label>
      </div>
      {watchError && <div class="error note">{watchError}</div>}
      <Msg act={act} at={['fetch', 'reconnect', 'ttl']} />
      <div class="mk-chat-body">
        <div class="mk-convs">
          <button class="mk-new" onClick={() => setNewOpen(!newOpen)}><Icon ch="＋" /> Новый</button>
          {newOpen && (
            <div class="mk-row">
              <input class="mk-grow" placeholder="Собеседник: npub1… или hex" value={newPeer} onInput={onText(setNewPeer)}
                onKeyDown={(e) => { if (e.key === 'Enter') { void openPeer(newPeer); setNewOpen(false); } }} />
              <button onClick={() => { void openPeer(newPeer); setNewOpen(false); }}>Открыть</button>
            </div>
          )}
          {convs.map((c) => (
            <div key={c.peer} class={'mk-conv' + (isCurrent(c) ? ' current' : '')} data-peer={c.peer} role="button"
              onClick={() => void openPeer(c.peer)}>
              <div class="mk-row">
                <b class="mk-grow mk-conv-name">{name(c.peer) ?? cut(c.npub || c.peer)}</b>
                {c.unread > 0 && <span class="count">{c.unread}</span>}
              </div>
              {name(c.peer) && <div class="muted small">{cut(c.npub || c.peer)}</div>}
              <div class="muted small">{rfcShort(c.lastAt)}</div>
              <div class="small mk-last">{c.lastDirection === 'out' ? '→ ' : '← '}{c.lastText}</div>
            </div>
          ))}
        </div>
        <div class={'mk-thread' + (unsent ? ' mk-has-unsent' : '')}>
          {peer ? (
            <div class="mk-row mk-peer small">
              <span class="muted">собеседник:</span>
              <b class="mk-peer-name" title={peerNpub}>{peerName}</b>
              <button class="mk-copy-key" disabled={act.busy !== null} onClick={copyPeer}>копировать ключ</button>
            </div>
          ) : <div class="muted small">выберите диалог слева или создайте новый</div>}
          <Msg act={act} at="copy" />
          {listError && <div class="error note">{listError}</div>}
          <div class="mk-messages" ref={listRef}>
            {messages.map((m) => (
              <div key={m.id} class={'mk-msg ' + (m.direction === 'out' ? 'out' : 'in')} data-id={m.id}>
                <div class="muted small">
                  {m.direction === 'out' ? 'вы' : 'собеседник'} · {rfcShort(m.createdAt)}
                  {m.expiresAt > 0 && ` · хранится до ${unixDate(m.expiresAt)}`}
                  {unsent?.id === m.id && <span class="warn"> · не принято релеями</span>}
                </div>
                <div class="mk-text">{m.text}</div>
              </div>
            ))}
          </div>
          <textarea class="mk-compose" placeholder="сообщение" value={text} onInput={onText(setText)}
            onKeyDown={(e) => { if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); send(); } }} />
          <div class="mk-row">
            <span class="muted small mk-grow">Enter — отправить, Shift+Enter — новая строка</span>
            <Btn act={act} at="send" label="Отправить" busyLabel="Отправляю…" onClick={send} />
          </div>
          <Msg act={act} at={['send', 'retry']} />
          {unsent && (
            <div ref={unsentRef} class="warn note mk-unsent" data-unsent="chat">
              <div>Сообщение не принял ни один релей; собеседник его не получит. Ответы релеев: {unsent.answers}</div>
              <div class="mk-row">
                <span class="mk-grow">Оно сохранено в журнале как отправленное.</span>
                <Btn act={act} at="retry" label="Повторить" busyLabel="Отправляю…" onClick={() => sendText(unsent.text, unsent.id, 'retry')} />
              </div>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
