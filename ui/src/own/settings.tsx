// The settings screen: role, notifications, node and data, transfers, caches, session, identity.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { ROLES, parseRole, type Role } from '../model';
import type { NotifySettings, UiPrefs } from '../types';
import { Icon } from '../icons';
import {
  AUTOLOCK_CHOICES, Btn, Card, Check, Checklist, Field, Msg, NsecOnce, RoleCards, TextIn, autolockMessage, digitsOnly,
  ruDate, ruDateTime, useScreen,
} from './kit';
import { newPasswordError } from './forms';
import type {
  AutolockInfo, FullReadiness, GcReport, IdentityCreated, IdentityStatus, NodeInfo, RateLimitInfo, RelayTimeouts,
} from './types';

export interface SettingsProps {
  prefs: UiPrefs;
  notify: NotifySettings | null;
  readiness: FullReadiness | null;
  onRole: (role: Role) => void;
  onRestartWizard: () => void;
  onNotify: (n: NotifySettings) => void;
  onRefresh: () => void;
  onOpen: (view: string) => void;
}

interface IpfsGcReport {
  api: string; recorded: number; referenced: number; kept: number; unpinned: number; repoGc: boolean;
  errors: string[]; dryRun: boolean; skippedReason: string | null;
}
interface WorkersProbe {
  store: string; probeBytes: number; uploadKbps: number; downloadKbps: number;
  recommendedUpload: number; recommendedDownload: number; errors: string[];
}

export function gcLine(r: GcReport, chunks: boolean): string {
  let t = `Последний прогон: просмотрено ${r.scanned}, оставлено ${r.kept}, удалено ${r.removed}, освобождено ${r.bytesFreed} Б`;
  if (r.skippedYoung) t += `, слишком новых: ${r.skippedYoung}`;
  if (r.errors.length) t += `, ошибок: ${r.errors.length}`;
  if (chunks) {
    if (r.missing) t += `, потерянных чанков: ${r.missing}`;
    if (r.skippedReason) t += ` · ${r.skippedReason}`;
  }
  return t;
}

const NOTIFY_SWITCHES: [keyof NotifySettings, string][] = [
  ['desktop', 'Системные уведомления'], ['chat', 'Сообщения чата'], ['requests', 'Заявки и гранты'], ['quals', 'Квалификации'],
];

const LONG_VALUE = 160;

// A value too long for one glance: its start, and the whole on demand.
function LongValue({ text }: { text: string }) {
  const [whole, setWhole] = useState(false);
  const chars = Array.from(text);
  if (chars.length <= LONG_VALUE) return <>{text}</>;
  return (
    <div class="long-value">
      <span>{whole ? text : chars.slice(0, LONG_VALUE).join('') + '…'}</span>
      <button onClick={() => setWhole(!whole)}>{whole ? 'свернуть' : `показать целиком (${chars.length} симв.)`}</button>
    </div>
  );
}

export function SettingsScreen(props: SettingsProps) {
  const s = useScreen();
  const [ident, setIdent] = useState<IdentityStatus | null>(null);
  const [info, setInfo] = useState<NodeInfo | null>(null);
  const [meta, setMeta] = useState<Record<string, string> | null>(null);
  const [rate, setRate] = useState<RateLimitInfo | null>(null);
  const [rateInput, setRateInput] = useState('');
  const [timeouts, setTimeouts] = useState<RelayTimeouts | null>(null);
  const [fast, setFast] = useState('');
  const [slow, setSlow] = useState('');
  const [picGc, setPicGc] = useState<GcReport | null>(null);
  const [chunkGc, setChunkGc] = useState<GcReport | null>(null);
  const [ipfs, setIpfs] = useState<IpfsGcReport | null>(null);
  const [repoGc, setRepoGc] = useState(false);
  const [autolock, setAutolock] = useState<number | null>(null);
  const [up, setUp] = useState('4');
  const [down, setDown] = useState('4');
  const [probe, setProbe] = useState<WorkersProbe | null>(null);
  const [notify, setNotify] = useState<NotifySettings | null>(props.notify);
  // identity
  const [label, setLabel] = useState('личный узел');
  const [pw, setPw] = useState('');
  const [pw2, setPw2] = useState('');
  const [nsec, setNsec] = useState<string | null>(null);
  const [importOpen, setImportOpen] = useState(false);
  const [secret, setSecret] = useState('');
  const [importPw, setImportPw] = useState('');
  const [importLabel, setImportLabel] = useState('');

  const loadIdent = () => invoke<IdentityStatus>('identity_status').then(setIdent).catch(() => setIdent(null));
  const loadNode = () => {
    invoke<NodeInfo>('node_info').then(setInfo).catch(() => setInfo(null));
    invoke<Record<string, string>>('settings_get').then(setMeta).catch(() => setMeta(null));
  };
  useEffect(() => {
    void loadIdent();
    loadNode();
    invoke<RateLimitInfo>('files_rate_get').then((r) => { setRate(r); setRateInput(String(r.rateLimitKbps)); }).catch(() => {});
    invoke<RelayTimeouts>('relay_timeout_get').then((t) => { setTimeouts(t); setFast(String(t.fastMs)); setSlow(String(t.slowMs)); }).catch(() => {});
    invoke<GcReport | null>('pictures_gc_last').then(setPicGc).catch(() => {});
    invoke<GcReport | null>('chunks_gc_last').then(setChunkGc).catch(() => {});
    invoke<AutolockInfo>('session_autolock_get').then((a) => setAutolock(a.seconds)).catch(() => {});
  }, []);

  const role = props.prefs.role ? parseRole(props.prefs.role) : null;
  const hasKey = ident?.exists === true;
  const notifyOn = notify ? notify.desktop || notify.chat || notify.requests : false;

  const demo = (cmd: 'demo_seed' | 'demo_clear') => void s.run('demo', async () => {
    const text = await invoke<string>(cmd);
    loadNode();
    props.onRefresh();
    return text;
  });

  const toggleNotify = (key: keyof NotifySettings, on: boolean) => {
    if (!notify) return;
    const next = { ...notify, [key]: on };
    void s.run('notify', async () => {
      const saved = await invoke<NotifySettings>('notify_settings_set', { settings: next });
      setNotify(saved);
      props.onNotify(saved);
    });
  };

  const createKey = () => {
    const bad = newPasswordError(pw, pw2);
    if (bad) { s.say('identity', { err: bad }); return; }
    void s.run('identity', async () => {
      const r = await invoke<IdentityCreated>('identity_create', { password: pw, label: label.trim() === '' ? 'личный узел' : label });
      setIdent(r.status);
      setNsec(r.nsec);
      setPw(''); setPw2('');
      props.onRefresh();
      return 'Ключ создан. nsec показан один раз — сохраните его офлайн.';
    });
  };

  const importKey = () => {
    const bad = newPasswordError(importPw);
    if (bad) { s.say('import', { err: bad }); return; }
    void s.run('import', async () => {
      const r = await invoke<IdentityStatus>('identity_import', {
        secret: secret.trim(), password: importPw, label: importLabel.trim() === '' ? 'импортированный ключ' : importLabel,
      });
      setIdent(r);
      setSecret(''); setImportPw(''); setImportOpen(false);
      props.onRefresh();
      return `Ключ восстановлен: ${r.npub ?? r.pubkey ?? ''}. Старый keystore сохранён рядом как *.bak-*`;
    });
  };

  const ok = (k: string) => { const n = s.note(k); return n?.ok ? <span class="badge ok">ок</span> : null; };

  return (
    <div class="own-screen settings" data-screen="settings">
      <Card title="Режим работы">
        <RoleCards compact chosen={role} onPick={props.onRole} />
        <div class="small" data-role-line>
          {props.prefs.role
            ? `Текущий режим: ${role ? ROLES[role].label : props.prefs.roleLabel} · с ${ruDate(props.prefs.roleSetAt)}`
            : 'Мастер первого запуска ещё не выбирал роль'}
        </div>
        <button onClick={props.onRestartWizard}>Пройти мастер заново</button>
        {ident && !hasKey && (
          <div class="banner-warn">Ключ ещё не создан — начните с блока «Идентичность» ниже или пройдите мастер.</div>
        )}
        {props.readiness && <Checklist compact items={props.readiness.items} onOpen={props.onOpen} />}
      </Card>

      <Card title="Уведомления и чат">
        <span class={'badge' + (notifyOn ? ' ok' : '')} data-notify-badge>{notifyOn ? 'включены' : 'выключены'}</span>
        {NOTIFY_SWITCHES.map(([k, l]) => (
          <Check key={k} name={`notify-${k}`} checked={notify?.[k] === true} disabled={!notify || s.busy !== null}
            onChange={(v) => toggleNotify(k, v)} label={l} />
        ))}
        <Msg s={s} k="notify" />
        <div class="sub">
          <b>Живой чат (push)</b>
          <p class="small muted">Пока узел разблокирован, он держит подписки на читающих релеях и сразу получает сообщения, заявки и гранты, адресованные вам.</p>
          <Btn s={s} k="watch" label="Перезапустить" working="Перезапускаю…"
            onClick={() => void s.run('watch', async () => {
              await invoke('watch_stop');
              await invoke('watch_start');
              return 'Подписки перезапущены';
            })} />
          <Msg s={s} k="watch" />
        </div>
      </Card>

      <Card title="Узел и данные">
        <dl class="kv">
          <dt>Версия</dt><dd>{info ? `${info.name} ${info.version}` : '—'}</dd>
          <dt>Схема БД</dt><dd>{info ? `v${info.schema}` : '—'}</dd>
          <dt>Путь к базе</dt><dd><code>{info?.dbPath ?? '—'}</code></dd>
        </dl>
        <div class="sub">
          <b>Демонстрационные данные</b>
          <div class="row">
            <Btn s={s} k="demo" label="Загрузить демо-данные" onClick={() => demo('demo_seed')} />
            <Btn s={s} k="demo" label="Очистить демо" onClick={() => demo('demo_clear')} />
          </div>
          <Msg s={s} k="demo" />
        </div>
      </Card>

      <Card title="Передача файлов">
        <div class="sub">
          <b>Параллельные воркеры</b>
          <div class="row">
            <Field label="загрузка"><TextIn name="workers-up" value={up} onInput={(v) => setUp(digitsOnly(v))} /></Field>
            <Field label="скачивание"><TextIn name="workers-down" value={down} onInput={(v) => setDown(digitsOnly(v))} /></Field>
          </div>
          <div class="row">
            <button onClick={() => { setUp('1'); setDown('2'); }}>Экономно (1/2)</button>
            <button onClick={() => { setUp('3'); setDown('6'); }}>Обычно (3/6)</button>
            <button onClick={() => { setUp('6'); setDown('12'); }}>Быстро (6/12)</button>
            <button onClick={() => { setUp('4'); setDown('4'); s.say('workers', { ok: 'Значения по умолчанию — не забудьте сохранить' }); }}>По умолчанию (4)</button>
            <button disabled title="Узел хранит число воркеров только по замеру канала">Сохранить воркеры</button>
            <Btn s={s} k="probe" label="Замерить канал и подобрать" working="Замеряю…"
              onClick={() => void s.run('probe', async () => {
                const r = await invoke<WorkersProbe>('workers_auto', { password: '', probeKb: null, apply: true });
                setProbe(r);
                setUp(String(r.recommendedUpload)); setDown(String(r.recommendedDownload));
              })} />
          </div>
          <Msg s={s} k="workers" />
          <Msg s={s} k="probe" />
          {probe && (
            <div class="small" data-result="probe">
              Проба {probe.probeBytes} Б · запись {probe.uploadKbps.toFixed(1)} КиБ/с · чтение {probe.downloadKbps.toFixed(1)} КиБ/с ·
              рекомендовано {probe.recommendedUpload}/{probe.recommendedDownload}
              {probe.errors.map((e) => <div key={e} class="error">{e}</div>)}
            </div>
          )}
        </div>
        <div class="sub">
          <b>Ограничение скорости</b>
          <div class="row">
            <Field label="кбит/с"><TextIn name="rate" value={rateInput} onInput={(v) => setRateInput(digitsOnly(v))} /></Field>
            <Field label="предел"><input name="rate-max" readOnly value={rate ? String(rate.max) : ''} /></Field>
          </div>
          <div class="row">
            <button onClick={() => { setRateInput('250'); s.say('rate', { ok: '250 кбит/с — не забудьте сохранить' }); }}>Вернуть 250</button>
            <button onClick={() => { setRateInput('0'); s.say('rate', { ok: '0 — без лимита, не забудьте сохранить' }); }}>Без лимита</button>
            <Btn s={s} k="rate" label="Сохранить лимит" working="Сохраняю…" disabled={rateInput === ''}
              onClick={() => void s.run('rate', async () => {
                const r = await invoke<RateLimitInfo>('files_rate_set', { kbps: Number(rateInput) });
                setRate(r); setRateInput(String(r.rateLimitKbps));
                return 'Лимит сохранён';
              })} />
          </div>
          <Msg s={s} k="rate" />
          {rate && (
            <div class="small muted" data-line="rate">
              Текущий лимит: {rate.rateLimitKbps > 0 ? `${rate.rateLimitKbps} кбит/с` : 'нет'} · по умолчанию {rate.default} кбит/с · предел {rate.max} кбит/с
            </div>
          )}
        </div>
        <div class="sub">
          <b>Таймауты опроса релеев</b>
          <div class="row">
            <Field label="быстрая ступень, мс"><TextIn name="fast" value={fast} onInput={(v) => setFast(digitsOnly(v))} /></Field>
            <Field label="медленная ступень, мс"><TextIn name="slow" value={slow} onInput={(v) => setSlow(digitsOnly(v))} /></Field>
          </div>
          <div class="row">
            <button onClick={() => { setFast('4000'); setSlow('3000'); s.say('timeouts', { ok: 'По умолчанию 4000/3000 мс — не забудьте сохранить' }); }}>По умолчанию</button>
            <Btn s={s} k="timeouts" label="Сохранить ступени" working="Сохраняю…" disabled={fast === '' || slow === ''}
              onClick={() => void s.run('timeouts', async () => {
                const t = await invoke<RelayTimeouts>('relay_timeout_set', { fastMs: Number(fast), slowMs: Number(slow) });
                setTimeouts(t); setFast(String(t.fastMs)); setSlow(String(t.slowMs));
                return 'Ступени сохранены';
              })} />
          </div>
          <Msg s={s} k="timeouts" />
          {timeouts && (
            <div class="small muted" data-line="timeouts">
              Текущие ступени: {timeouts.fastMs}/{timeouts.slowMs} мс · бюджет {timeouts.sumMs} мс · пределы {timeouts.min}..{timeouts.max} мс
            </div>
          )}
        </div>
      </Card>

      <Card title="Кэши">
        <div class="sub">
          <b>Кэш миниатюр карточек</b>
          <div class="small muted" data-line="pictures">{picGc ? gcLine(picGc, false) : '—'}</div>
          <div class="row">
            {[true, false].map((dry) => (
              <Btn key={String(dry)} s={s} k={`pictures-${dry}`} label={dry ? 'Проверить (dry-run)' : 'Очистить'} working="Считаю…"
                onClick={() => void s.run(`pictures-${dry}`, async () => { setPicGc(await invoke<GcReport>('pictures_gc', { dryRun: dry })); })} />
            ))}
          </div>
          <Msg s={s} k="pictures-true" /><Msg s={s} k="pictures-false" />
        </div>
        <div class="sub">
          <b>Кэш чанков пакета</b>
          <div class="small muted" data-line="chunks">{chunkGc ? gcLine(chunkGc, true) : '—'}</div>
          <div class="row">
            {[true, false].map((dry) => (
              <Btn key={String(dry)} s={s} k={`chunks-${dry}`} label={dry ? 'Проверить (dry-run)' : 'Очистить'} working="Считаю…"
                onClick={() => void s.run(`chunks-${dry}`, async () => { setChunkGc(await invoke<GcReport>('chunks_gc', { dryRun: dry })); })} />
            ))}
          </div>
          <Msg s={s} k="chunks-true" /><Msg s={s} k="chunks-false" />
        </div>
        <div class="sub">
          <b>IPFS: пины чанков</b>
          <Check name="repo-gc" checked={repoGc} onChange={setRepoGc} label="после unpin выполнить repo/gc (удалить блоки)" />
          <div class="row">
            {[true, false].map((dry) => (
              <Btn key={String(dry)} s={s} k={`ipfs-${dry}`} label={dry ? 'Проверить (dry-run)' : 'Снять лишние пины'} working="Работаю…"
                onClick={() => void s.run(`ipfs-${dry}`, async () => { setIpfs(await invoke<IpfsGcReport>('ipfs_gc', { password: '', dryRun: dry, repoGc })); })} />
            ))}
          </div>
          <Msg s={s} k="ipfs-true" /><Msg s={s} k="ipfs-false" />
          {ipfs && (
            <div class="small" data-result="ipfs">
              Записано пинов: {ipfs.recorded}, нужны пакету: {ipfs.referenced}, оставлено: {ipfs.kept}, снято: {ipfs.unpinned}
              {ipfs.skippedReason ? ` · ${ipfs.skippedReason}` : ''}
              {ipfs.errors.map((e) => <div key={e} class="error">{e}</div>)}
            </div>
          )}
        </div>
      </Card>

      <Card title="Сессия">
        <div class="row autolock">
          {AUTOLOCK_CHOICES.map(([l, v]) => (
            <Btn key={v} s={s} k="autolock" label={(autolock === v ? '✓ ' : '') + l} working={l} cls={autolock === v ? 'on' : ''}
              onClick={() => void s.run('autolock', async () => {
                const r = await invoke<{ seconds: number }>('session_autolock_set', { seconds: v });
                setAutolock(r.seconds);
                props.onRefresh();
                return autolockMessage(r.seconds);
              })} />
          ))}
        </div>
        <div class="small" data-line="autolock">Сейчас: {autolock === null ? '…' : autolock === 0 ? 'автолок выключен' : `${Math.round(autolock / 60)} мин`}</div>
        <Msg s={s} k="autolock" />
        <button onClick={async () => {
          try { await invoke('lock_session'); } catch { /* ignored */ }
          window.location.reload();
        }}><Icon ch="🔒" /> Заблокировать сейчас</button>
      </Card>

      <Card title="Идентичность (v0.1)">
        {hasKey && ident ? (
          <>
            <dl class="kv">
              <dt>Публичный ключ</dt><dd><code>{ident.pubkey}</code></dd>
              <dt>npub</dt><dd><code>{ident.npub}</code></dd>
              <dt>DID</dt><dd><code>{ident.did}</code></dd>
              <dt>Метка</dt><dd>{ident.label ?? '—'}</dd>
              <dt>Создан</dt><dd>{ruDateTime(ident.createdAt)}</dd>
              <dt>Файл keystore</dt><dd><code>{ident.keystorePath}</code></dd>
            </dl>
            <div class="row">
              <Btn s={s} k="identity" label="Проверить пароль" working="Проверяю…"
                onClick={() => void s.run('identity', async () => {
                  const r = await invoke<IdentityStatus>('identity_unlock', { password: '' });
                  return `Пароль верен: ключ ${r.npub ?? ident.npub} доступен для подписи.`;
                })} />
              <Btn s={s} k="nsec" label="Показать nsec" working="Расшифровываю…"
                onClick={() => void s.run('nsec', async () => {
                  setNsec(await invoke<string>('identity_export_nsec', { password: '' }));
                  return 'nsec расшифрован. Никому его не показывайте.';
                })} />
              <button disabled={s.busy !== null} onClick={() => setImportOpen(!importOpen)}>Восстановить из nsec</button>
            </div>
            {ok('identity')}<Msg s={s} k="identity" />
            {ok('nsec')}<Msg s={s} k="nsec" />
            {nsec && (
              <NsecOnce nsec={nsec}><button onClick={() => setNsec(null)}>Готово — nsec сохранён</button></NsecOnce>
            )}
            {importOpen && (
              <div class="sub">
                <Field label="nsec или 64-hex секретного ключа"><TextIn name="import-secret" type="password" value={secret} onInput={setSecret} /></Field>
                <Field label="Пароль нового keystore (≥ 8 символов)"><TextIn name="import-password" type="password" value={importPw} onInput={setImportPw} /></Field>
                <Field label="Метка ключа"><TextIn name="import-label" value={importLabel} onInput={setImportLabel} placeholder="импортированный ключ" /></Field>
                <Btn s={s} k="import" label="Восстановить ключ" working="Восстанавливаю…" onClick={importKey} />
              </div>
            )}
            {ok('import')}<Msg s={s} k="import" />
          </>
        ) : (
          <>
            <Field label="Метка ключа"><TextIn name="label" value={label} onInput={setLabel} /></Field>
            <Field label="Пароль (≥ 8 символов)"><TextIn name="password" type="password" value={pw} onInput={setPw} /></Field>
            <Field label="Повтор пароля"><TextIn name="password2" type="password" value={pw2} onInput={setPw2} /></Field>
            <Btn s={s} k="identity" label="Создать ключ secp256k1" working="Создаю…" onClick={createKey} />
            {ok('identity')}<Msg s={s} k="identity" />
            {nsec && <NsecOnce nsec={nsec}><button onClick={() => setNsec(null)}>Готово — nsec сохранён</button></NsecOnce>}
          </>
        )}
      </Card>

      <Card title="Параметры">
        {meta && Object.keys(meta).length > 0 ? (
          <dl class="kv" data-params>
            {Object.entries(meta).map(([k, v]) => [<dt key={'k' + k}><code>{k}</code></dt>, <dd key={'v' + k} data-param={k}><LongValue text={v} /></dd>])}
          </dl>
        ) : <div class="muted">Параметров нет.</div>}
      </Card>

      <Card title="О версии">
        <p class="small">
          tarnwick Node v0.10 — личный узел частного рынка работы поверх Nostr: ключ в keystore под паролем, публичные
          карточки соискателя и компании в релеях с proof of work, локальный индекс для поиска, шифрованный пакет документов
          с выдачей доступа по заявкам, зашифрованный чат и хранилища для файлов пакета.
        </p>
      </Card>
    </div>
  );
}
