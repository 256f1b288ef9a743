// The seven-step first-run wizard.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { parseRole, type Role, type View } from '../model';
import type { UiPrefs } from '../types';
import { Icon } from '../icons';
import { relayStatus } from '../labels';
import { checkWarning, publishSaid, syncWarning } from '../reach';
import { CompanyFields, WorkerFields } from './cards';
import {
  companyFromView, emptyCompany, emptyWorker, newPasswordError, workerInput, type WorkerForm,
} from './forms';
import {
  AUTOLOCK_CHOICES, Btn, Check, Checklist, Field, Msg, NsecOnce, RoleCards, TextIn, autolockMessage, blank, copyText,
  useScreen,
} from './kit';
import type {
  AutolockInfo, CardPublishResult, CompanyInput, CompanyView, FullReadiness, IdentityCreated, IdentityStatus,
  ProfileView, RelayView, SyncReport,
} from './types';

const STEPS: [string, string][] = [
  ['welcome', 'Знакомство'], ['role', 'Роль'], ['identity', 'Ключ узла'], ['profile', 'Карточка'],
  ['relays', 'Релеи'], ['privacy', 'Сессия'], ['ready', 'Готово'],
];
const LAST = STEPS.length - 1;
const PROFILE_RAIL: Record<Role, string> = { worker: 'Резюме', employer: 'Карточка компании', both: 'Обе карточки' };
const PROFILE_HEADING: Record<Role, string> = {
  worker: 'Резюме (карточка соискателя)', employer: 'Карточка компании', both: 'Обе карточки: резюме и компания',
};

const clampStep = (i: number) => Math.min(Math.max(Number.isFinite(i) ? Math.trunc(i) : 0, 0), LAST);
const roleOrNull = (r: string | null | undefined): Role | null => (r ? parseRole(r) : null);

export function Wizard({ prefs, onPrefs, onDone }: {
  prefs: UiPrefs; onPrefs: (p: UiPrefs) => void; onDone: (next?: View) => Promise<void>;
}) {
  const s = useScreen();
  const [step, setStep] = useState(() => clampStep(prefs.wizardStep));
  const [role, setRole] = useState<Role | null>(() => roleOrNull(prefs.wizardRole) ?? roleOrNull(prefs.role));
  const [ident, setIdent] = useState<IdentityStatus | null>(null);
  const [autolock, setAutolock] = useState<number | null>(null);
  const [relays, setRelays] = useState<RelayView[]>([]);
  const [loadedWorker, setLoadedWorker] = useState<ProfileView | null>(null);
  const [loadedCompany, setLoadedCompany] = useState<CompanyView | null>(null);
  const [worker, setWorker] = useState<WorkerForm>(emptyWorker);
  const [company, setCompany] = useState<CompanyInput>(emptyCompany);
  const [cardTab, setCardTab] = useState<'worker' | 'company'>('worker');
  // identity step
  const [mode, setMode] = useState<'create' | 'import'>('create');
  const [label, setLabel] = useState('личный узел');
  const [pw, setPw] = useState('');
  const [pw2, setPw2] = useState('');
  const [secret, setSecret] = useState('');
  const [nsec, setNsec] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [savedOffline, setSavedOffline] = useState(false);
  const [newUrl, setNewUrl] = useState('');
  const [readiness, setReadiness] = useState<FullReadiness | null>(null);

  useEffect(() => {
    invoke<IdentityStatus>('identity_status').then(setIdent).catch(() => {});
    invoke<AutolockInfo>('session_autolock_get').then((a) => setAutolock(a.seconds)).catch(() => {});
    invoke<RelayView[]>('relays_list').then(setRelays).catch(() => {});
    invoke<ProfileView | null>('profile_get').then((v) => {
      if (!v) return;
      setLoadedWorker(v);
      const some = [v.headline, v.about, v.skills, v.roles, v.location, v.salary].some((t) => !blank(t));
      setWorker((f) => ({
        ...f, headline: v.headline, about: v.about, skills: v.skills, roles: v.roles, location: v.location,
        salary: v.salary, experience: v.experienceYears > 0 ? String(v.experienceYears) : '',
        remote: some ? v.remote : f.remote,
      }));
    }).catch(() => {});
    invoke<CompanyView>('company_get').then((v) => {
      if (!v) return;
      setLoadedCompany(v);
      const some = [v.name, v.about, v.industry, v.directions, v.cities, v.salaryRange].some((t) => !blank(t));
      setCompany((c) => ({
        ...c, name: v.name, industry: v.industry, directions: v.directions, cities: v.cities, size: v.size,
        salaryRange: v.salaryRange, about: v.about, remote: some ? v.remote : c.remote,
      }));
    }).catch(() => {});
  }, []);

  const loadReadiness = async () => {
    try { setReadiness(await invoke<FullReadiness>('node_readiness', { role })); } catch { setReadiness(null); }
  };
  useEffect(() => { if (step === LAST) void loadReadiness(); }, [step]);
  // Each step opens at its top.
  const bodyRef = useRef<HTMLElement>(null);
  useLayoutEffect(() => { if (bodyRef.current) bodyRef.current.scrollTop = 0; }, [step]);

  const go = (i: number) => {
    const next = clampStep(i);
    setStep(next);
    for (const k of ['nav', 'role', 'identity', 'copy', 'card', 'relays', 'relay-add', 'check', 'autolock', 'publish', 'sync', 'finish']) s.say(k, null);
    invoke<UiPrefs>('ui_prefs_set', { role: null, wizardStep: next, wizardRole: null, wizardDone: null })
      .then(onPrefs)
      .catch((e) => s.say('nav', { err: errorText(e) }));
  };

  const finish = (view: View | undefined, withRole: boolean, key = 'finish') => void s.run(key, async () => {
    const args = withRole && role
      ? { role, wizardStep: LAST, wizardRole: role, wizardDone: true }
      : { role: null, wizardStep: null, wizardRole: null, wizardDone: true };
    await invoke<UiPrefs>('ui_prefs_set', args);
    await onDone(view);
  });

  // Relays step: the button and Enter in the address field add.
  const addRelay = () => {
    if (newUrl.trim() === '') return;
    void s.run('relay-add', async () => {
      setRelays(await invoke<RelayView[]>('relay_add', { url: newUrl.trim(), lane: 'public' }));
      setNewUrl('');
      return 'Релеи добавлен (публичный слой).';
    });
  };

  // Identity step
  const keyExists = ident?.exists === true;
  const createdHere = nsec !== null;
  const identityNext = (createdHere && savedOffline) || (keyExists && !createdHere);
  const create = () => {
    const bad = newPasswordError(pw, pw2);
    if (bad) { s.say('identity', { err: bad }); return; }
    void s.run('identity', async () => {
      const r = await invoke<IdentityCreated>('identity_create', { password: pw, label: label.trim() === '' ? 'личный узел' : label });
      setIdent(r.status);
      setNsec(r.nsec);
      setPw(''); setPw2('');
    });
  };
  const importKey = () => {
    const bad = newPasswordError(pw);
    if (bad) { s.say('identity', { err: bad }); return; }
    void s.run('identity', async () => {
      const r = await invoke<IdentityStatus>('identity_import', {
        secret: secret.trim(), password: pw, label: label.trim() === '' ? 'импортированный ключ' : label,
      });
      setIdent(r);
      setSecret(''); setPw(''); setPw2('');
      return `Ключ восстановлен: ${r.npub ?? r.pubkey ?? ''}. Старый keystore сохранён рядом как копия.`;
    });
  };

  // Card step
  const r: Role = role ?? 'worker';
  const workerFilled = !blank(worker.headline) || !blank(worker.skills);
  const companyFilled = !blank(company.name);
  const complete = r === 'worker' ? workerFilled : r === 'employer' ? companyFilled : workerFilled && companyFilled;
  const shownCard: 'worker' | 'company' = r === 'worker' ? 'worker' : r === 'employer' ? 'company' : cardTab;
  const saveWorker = () => invoke<ProfileView>('profile_save', {
    input: {
      ...workerInput({
        ...emptyWorker(),
        ...(loadedWorker ? {
          education: loadedWorker.education, employment: loadedWorker.employment, schedule: loadedWorker.schedule,
          relocation: loadedWorker.relocation, languages: loadedWorker.languages, extras: loadedWorker.extras,
        } : {}),
        headline: worker.headline, skills: worker.skills, roles: worker.roles, experience: worker.experience,
        location: worker.location, salary: worker.salary, remote: worker.remote, about: worker.about,
      }),
    },
  });
  const saveCompany = () => {
    const base = loadedCompany ? companyFromView(loadedCompany) : emptyCompany();
    return invoke<CompanyView>('company_save', {
      input: {
        ...base, name: company.name, industry: company.industry, directions: company.directions, cities: company.cities,
        size: company.size, salaryRange: company.salaryRange, remote: company.remote, about: company.about,
      },
    });
  };
  const saveShown = () => void s.run('card', async () => {
    if (shownCard === 'worker') {
      setLoadedWorker(await saveWorker());
      if (r === 'both' && !companyFilled) {
        setCardTab('company');
        return 'Резюме сохранено. Теперь заполните карточку компании — в режиме «две стороны» нужны обе.';
      }
    } else {
      setLoadedCompany(await saveCompany());
      if (r === 'both' && !workerFilled) {
        setCardTab('worker');
        return 'Карточка компании сохранена. Теперь заполните резюме — в режиме «две стороны» нужны обе.';
      }
    }
    return 'Карточка сохранена локально. Публикация (kind 0) — на последнем шаге или в разделе карточек.';
  });
  const saveAndNext = () => void s.run('card', async () => {
    if (r !== 'employer') setLoadedWorker(await saveWorker());
    if (r !== 'worker') setLoadedCompany(await saveCompany());
    go(4);
  });

  const setAutolockTo = (seconds: number) => void s.run('autolock', async () => {
    const res = await invoke<{ seconds: number }>('session_autolock_set', { seconds });
    setAutolock(res.seconds);
    return autolockMessage(res.seconds);
  });

  const existing = prefs.existingNode;
  const body = () => {
    switch (STEPS[step][0]) {
      case 'welcome':
        return (
          <>
            <h1>{existing ? 'Узел уже настроен — уточним режим работы' : 'Добро пожаловать в tarnwick'}</h1>
            <p class="muted">Мастер за несколько минут подготовит узел:</p>
            <ol>
              <li>выберем роль: ищете работу, нанимаете или и то и другое;</li>
              <li>создадим или восстановим ключ узла;</li>
              <li>заполним карточку для поиска;</li>
              <li>проверим релеи, через которые она публикуется.</li>
            </ol>
            <div class="row"><button onClick={() => go(1)}>Начать настройку</button></div>
          </>
        );
      case 'role':
        return (
          <>
            <h1>Кто вы в этом узле?</h1>
            <RoleCards chosen={role} onPick={setRole} />
            <Msg s={s} k="role" />
            <div class="row">
              <button onClick={() => go(0)}>Назад</button>
              <Btn s={s} k="role" label="Дальше" working="Сохраняю…" disabled={!role}
                onClick={() => void s.run('role', async () => {
                  onPrefs(await invoke<UiPrefs>('ui_prefs_set', { role: null, wizardStep: null, wizardRole: role, wizardDone: null }));
                  go(2);
                })} />
            </div>
          </>
        );
      case 'identity':
        return (
          <>
            <h1>Ключ узла</h1>
            {keyExists && !createdHere ? (
              <div class="banner-ok" data-banner="key-exists">
                <div>Ключ уже есть: <code>{ident?.npub ?? ident?.pubkey}</code>. Им подписываются карточка, заявки и гранты — новый создавать не нужно.</div>
                {ident?.did && <div class="small">DID: <code>{ident.did}</code></div>}
                <div class="small muted">keystore: <code>{ident?.keystorePath}</code></div>
              </div>
            ) : createdHere ? (
              <NsecOnce nsec={nsec!}>
                <div class="row">
                  <button onClick={async () => {
                    if (await copyText(nsec!)) { setCopied(true); s.say('copy', { ok: 'nsec скопирован в буфер обмена' }); }
                    else s.say('copy', { err: 'Скопируйте nsec вручную' });
                  }}>{copied ? 'Скопировано ✓' : 'Скопировать nsec'}</button>
                  <Check name="saved-offline" checked={savedOffline} onChange={setSavedOffline} label="Я сохранил nsec офлайн" />
                </div>
                <Msg s={s} k="copy" />
              </NsecOnce>
            ) : (
              <>
                <div class="mode-switch">
                  <button class={mode === 'create' ? 'on' : ''} onClick={() => setMode('create')}>Создать новый</button>
                  <button class={mode === 'import' ? 'on' : ''} onClick={() => setMode('import')}>Восстановить из nsec</button>
                </div>
                {mode === 'import' && (
                  <Field label="nsec или 64-hex секретного ключа"><TextIn name="secret" type="password" value={secret} onInput={setSecret} /></Field>
                )}
                <Field label="Метка ключа"><TextIn name="label" value={label} onInput={setLabel} /></Field>
                <Field label="Пароль"><TextIn name="password" type="password" value={pw} onInput={setPw} placeholder="придумайте и запишите отдельно" /></Field>
                <Field label="Повтор пароля"><TextIn name="password2" type="password" value={pw2} onInput={setPw2} /></Field>
                <Btn s={s} k="identity" label={mode === 'create' ? 'Создать ключ' : 'Восстановить ключ'} working="Работаю…"
                  onClick={mode === 'create' ? create : importKey} />
              </>
            )}
            <Msg s={s} k="identity" />
            <div class="row">
              <button onClick={() => go(1)}>Назад</button>
              <button disabled={!identityNext || s.busy !== null}
                title={identityNext ? undefined : 'Сначала создайте или восстановите ключ и подтвердите сохранение nsec'}
                onClick={() => go(3)}>Дальше</button>
            </div>
          </>
        );
      case 'profile':
        return (
          <>
            <h1>{PROFILE_HEADING[r]}</h1>
            {r === 'both' && (
              <div class="mode-switch">
                <button class={cardTab === 'worker' ? 'on' : ''} onClick={() => setCardTab('worker')}><Icon ch="👤" /> Резюме {workerFilled ? '✓' : '—'}</button>
                <button class={cardTab === 'company' ? 'on' : ''} onClick={() => setCardTab('company')}><Icon ch="🏢" /> Компания {companyFilled ? '✓' : '—'}</button>
              </div>
            )}
            {shownCard === 'worker'
              ? <WorkerFields f={worker} set={(p) => setWorker((f) => ({ ...f, ...p }))} />
              : <CompanyFields c={company} set={(p) => setCompany((c) => ({ ...c, ...p }))} />}
            <Msg s={s} k="card" />
            <div class="row">
              <button onClick={() => go(2)}>Назад</button>
              <Btn s={s} k="card" label="Сохранить" working="Сохраняю…" onClick={saveShown} />
              {!complete && <button disabled={s.busy !== null} onClick={() => go(4)}>Пропустить</button>}
              <button disabled={!complete || s.busy !== null} onClick={saveAndNext}>Дальше</button>
            </div>
          </>
        );
      case 'relays':
        return (
          <>
            <h1>Релеи</h1>
            {relays.length === 0 ? <div class="muted">Релеи не заданы — добавьте хотя бы один с правом записи.</div> : (
              <table class="relays">
                <thead><tr><th>Адрес</th><th>Статус</th><th>Чтение</th><th>Запись</th></tr></thead>
                <tbody>
                  {relays.map((x) => (
                    <tr key={x.id} data-relay={x.id}>
                      <td><code>{x.url}</code></td>
                      <td>{relayStatus(x.status)}{x.latencyMs !== null ? ` · ${x.latencyMs} мс` : ''}</td>
                      {(['read', 'write'] as const).map((field) => (
                        <td key={field}>
                          <input type="checkbox" name={`${field}-${x.id}`} checked={x[field]} disabled={s.busy !== null}
                            onChange={() => void s.run('relays', async () => { setRelays(await invoke<RelayView[]>('relay_toggle', { id: x.id, field })); })} />
                        </td>
                      ))}
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
            <Msg s={s} k="relays" />
            <div class="row">
              <TextIn name="relay-url" value={newUrl} onInput={setNewUrl} placeholder="wss://relay.example" onEnter={addRelay} />
              <Btn s={s} k="relay-add" label="Добавить" working="Добавляю…" disabled={newUrl.trim() === ''} onClick={addRelay} />
              <Btn s={s} k="check" label="Проверить связь" working="Проверяю…"
                onClick={() => void s.run('check', async () => {
                  const l = await invoke<RelayView[]>('relays_check');
                  setRelays(l);
                  const warn = checkWarning(l);
                  if (warn) { s.say('check', { warn }); return; }
                  return `Проверено релеев: ${l.length}, онлайн: ${l.filter((x) => x.status === 'online').length}`;
                })} />
            </div>
            <Msg s={s} k="relay-add" />
            <Msg s={s} k="check" />
            <div class="row">
              <button onClick={() => go(3)}>Назад</button>
              <button disabled={s.busy !== null} onClick={() => go(5)}>Пропустить</button>
              <button disabled={s.busy !== null} onClick={() => go(5)}>Дальше</button>
            </div>
          </>
        );
      case 'privacy':
        return (
          <>
            <h1>Сессия и приватность</h1>
            <p class="muted small">Пароль keystore держится только в памяти. Автолок забывает его после простоя.</p>
            <div class="row autolock">
              {AUTOLOCK_CHOICES.map(([l, v]) => (
                <Btn key={v} s={s} k="autolock" label={(autolock === v ? '✓ ' : '') + l} working={l} cls={autolock === v ? 'on' : ''}
                  onClick={() => setAutolockTo(v)} />
              ))}
            </div>
            <Msg s={s} k="autolock" />
            <div class="row">
              <button onClick={() => go(4)}>Назад</button>
              <button disabled={s.busy !== null} onClick={() => go(6)}>Дальше</button>
            </div>
          </>
        );
      default:
        return (
          <>
            <h1>{r === 'employer' ? 'Всё готово — найдите первого исполнителя' : 'Всё готово — вас увидят работодатели'}</h1>
            {readiness && <Checklist items={readiness.items} disabled={s.busy !== null}
              onOpen={(v) => finish(v as View, true)} />}
            <div class="row">
              {r !== 'employer' && (
                <Btn s={s} k="publish" label="Опубликовать карточку" working="Публикую…"
                  onClick={() => void s.run('publish', async () => {
                    const res = await invoke<CardPublishResult>('profile_publish', { password: '', powBits: 20, merge: null });
                    await loadReadiness();
                    return publishSaid('Карточка не опубликована', res.summary, res.relays);
                  })} />
              )}
              {r !== 'worker' && (
                <Btn s={s} k="sync" label="Синхронизировать индекс" working="Синхронизирую…"
                  onClick={() => void s.run('sync', async () => {
                    const res = await invoke<SyncReport>('profiles_sync');
                    await loadReadiness();
                    const warn = syncWarning(res.relays ?? []);
                    if (warn) { s.say('sync', { warn: `${warn} ${res.summary}` }); return; }
                    return res.summary;
                  })} />
              )}
            </div>
            <Msg s={s} k="publish" />
            <Msg s={s} k="sync" />
            <div class="row">
              <button onClick={() => go(5)}>Назад</button>
              <Btn s={s} k="finish" label="Открыть рабочий стол" working="Сохраняю…" onClick={() => finish('overview', true)} />
              {r === 'employer'
                ? <button disabled={s.busy !== null} onClick={() => finish('search', true)}>Перейти к поиску исполнителей</button>
                : <button disabled={s.busy !== null} onClick={() => finish('profile', true)}>Открыть мою карточку</button>}
            </div>
            <Msg s={s} k="finish" />
          </>
        );
    }
  };

  return (
    <div class="wizard-frame" data-step={STEPS[step][0]}>
      <aside class="rail">
        <div class="brand"><span class="mark">t</span><div><b>tarnwick</b><div class="muted small">мастер первого запуска</div></div></div>
        <ol class="steps">
          {STEPS.map(([id, title], i) => (
            <li key={id} class={(i === step ? 'current' : '') + (i < step ? ' done' : '')} data-rail={id}
              role="button" tabIndex={0} onClick={() => go(i)}>
              {i < step ? '✓ ' : ''}{id === 'profile' && role ? PROFILE_RAIL[role] : title}
            </li>
          ))}
        </ol>
        <div class="muted small" data-progress-text>
          Шаг {step + 1} из {STEPS.length}. Прогресс сохраняется в узле — можно закрыть окно и вернуться позже.
        </div>
        <div class="bar"><div style={{ width: `${((step + 1) / STEPS.length) * 100}%` }} /></div>
        {existing && (
          <button title="Оставить роль по умолчанию (работник)" disabled={s.busy !== null}
            onClick={() => finish(undefined, false, 'skip')}>Пропустить мастер</button>
        )}
        <Msg s={s} k="skip" />
      </aside>
      <section class="wizard-body" ref={bodyRef}>
        {body()}
        <Msg s={s} k="nav" />
      </section>
    </div>
  );
}
