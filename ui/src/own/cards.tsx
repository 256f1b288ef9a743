// The worker card and the company card screens.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import {
  Btn, Card, Check, Chips, Field, Msg, TextArea, TextIn, cutAbout, digitsOnly, ruDateTime, useScreen,
} from './kit';
import {
  COMPANY_SIZE, EDUCATION, EMPLOYMENT, SCHEDULE, WORK_FORMAT, companyFilledCount, companyFromView, emptyCompany,
  emptyWorker, innValid, workerFilledCount, workerFromView, workerInput, type WorkerForm,
} from './forms';
import { PublishPanel, PublishResult } from './publish';
import type {
  CardFillReport, CardPublishResult, CompanyInput, CompanyView, FullReadiness, IdentityStatus, ProfileView, PublicPhoto,
} from './types';

export interface CardScreenProps {
  readiness: FullReadiness | null;
  onRefresh: () => void;
  onOpen: (view: string) => void;
}

const SAVED_BADGE_MS = 2500;

// A badge shown for a while after a save.
function useSavedBadge(): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<number | null>(null);
  useEffect(() => () => { if (timer.current !== null) window.clearTimeout(timer.current); }, []);
  return [on, () => {
    setOn(true);
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => { timer.current = null; setOn(false); }, SAVED_BADGE_MS);
  }];
}

export const NO_KEY_BANNER =
  'Ключей ещё нет: создайте их в разделе «Настройки» → «Идентичность» — после этого карточку можно будет подписать и опубликовать в релеи.';

export function WorkerFields({ f, set }: { f: WorkerForm; set: (p: Partial<WorkerForm>) => void }) {
  return (
    <div class="form-grid">
      <Field label="Специализация (заголовок карточки)"><TextIn name="headline" value={f.headline} onInput={(v) => set({ headline: v })} /></Field>
      <Field label="Навыки (через запятую)"><TextIn name="skills" value={f.skills} onInput={(v) => set({ skills: v })} /></Field>
      <Field label="Роли (через запятую)"><TextIn name="roles" value={f.roles} onInput={(v) => set({ roles: v })} /></Field>
      <Field label="Опыт, лет"><TextIn name="experience" value={f.experience} onInput={(v) => set({ experience: digitsOnly(v) })} /></Field>
      <Field label="Город"><TextIn name="location" value={f.location} onInput={(v) => set({ location: v })} /></Field>
      <Field label="Ожидания по оплате"><TextIn name="salary" value={f.salary} onInput={(v) => set({ salary: v })} /></Field>
      <Field label="О себе"><TextArea name="about" value={f.about} onInput={(v) => set({ about: cutAbout(v) })} /></Field>
      <Check name="remote" checked={f.remote} onChange={(v) => set({ remote: v })} label="готов к удалённой работе" />
    </div>
  );
}

export function ProfileScreen(props: CardScreenProps) {
  const s = useScreen();
  const [form, setForm] = useState<WorkerForm>(emptyWorker);
  const [stored, setStored] = useState<ProfileView | null>(null);
  const [ident, setIdent] = useState<IdentityStatus | null>(null);
  const [thumb, setThumb] = useState<PublicPhoto | null>(null);
  const [savedHere, setSavedHere] = useState(false);
  const [badge, showBadge] = useSavedBadge();
  const [published, setPublished] = useState<CardPublishResult | null>(null);
  const set = (p: Partial<WorkerForm>) => setForm((f) => ({ ...f, ...p }));

  const loadCard = async () => {
    try {
      const v = await invoke<ProfileView | null>('profile_get');
      setStored(v);
      setForm(v ? workerFromView(v) : emptyWorker());
    } catch { /* the form stays as it is */ }
  };
  useEffect(() => {
    void loadCard();
    invoke<IdentityStatus>('identity_status').then(setIdent).catch(() => setIdent(null));
    invoke<PublicPhoto | null>('photo_thumb').then(setThumb).catch(() => setThumb(null));
  }, []);

  const hasKey = ident?.exists === true;
  const counts = props.readiness?.counts;
  const isPublished = counts?.published === true;
  const storedHasContent = stored !== null && workerFilledCount(workerFromView(stored)) > 0;
  const powForQuick = isPublished ? null : 20;
  const filled = workerFilledCount(form);
  const unpublishedBanner = storedHasContent && !!counts && !isPublished;
  // The banner a save brings comes in above the form: the save row and its «сохранено» are
  // kept in sight rather than pushed down out of the window.
  const saveRow = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (savedHere && unpublishedBanner) saveRow.current?.scrollIntoView({ block: 'nearest' });
  }, [savedHere, unpublishedBanner]);

  return (
    <div class="own-screen" data-screen="profile">
      {ident && !hasKey && <div class="banner-warn" data-banner="no-key">{NO_KEY_BANNER}</div>}
      {unpublishedBanner && counts && (
        <div class="banner-warn" data-banner="unpublished">
          <b>{savedHere ? 'Резюме сохранено, но ещё не опубликовано' : 'Резюме заполнено, но ещё не опубликовано'}</b>
          <ul class="small">
            <li>{hasKey ? '✔' : '○'} ключ узла</li>
            <li>{(counts.relaysWrite ?? 0) > 0 ? '✔' : '○'} релей с правом записи</li>
            <li>○ публикация карточки (kind 0)</li>
          </ul>
          <Btn s={s} k="quick-publish" label="Опубликовать сейчас" working="Публикую…" disabled={!hasKey}
            onClick={() => void s.run('quick-publish', async () => {
              setPublished(await invoke<CardPublishResult>('profile_publish', { password: '', powBits: powForQuick, merge: null }));
              props.onRefresh();
            })} />
          <Msg s={s} k="quick-publish" />
        </div>
      )}
      {published && <PublishResult r={published} />}
      <Card title="Карточка соискателя">
        <div class="muted small" data-count>{filled}/6 заполнено</div>
        {thumb && (
          <div class="thumb-row">
            <img src={thumb.dataUrl} alt="" width={48} height={48} />
            <span class="small">Фото в карточке — миниатюра {thumb.width}×{thumb.height}, {thumb.enabled ? 'публикуется с карточкой' : 'в карточку не попадает'}</span>
          </div>
        )}
        <WorkerFields f={form} set={set} />
        <div class="form-grid">
          <Field label="Образование">
            <select name="education" value={form.education} onChange={(e) => set({ education: (e.target as HTMLSelectElement).value })}>
              {EDUCATION.map((o) => <option key={o} value={o}>{o === '' ? 'не указано' : o}</option>)}
            </select>
          </Field>
          <Field label="Занятость"><Chips name="employment" multi options={EMPLOYMENT} value={form.employment} onChange={(v) => set({ employment: v })} /></Field>
          <Field label="График"><Chips name="schedule" multi options={SCHEDULE} value={form.schedule} onChange={(v) => set({ schedule: v })} /></Field>
          <Check name="relocation" checked={form.relocation} onChange={(v) => set({ relocation: v })} label="готов к переезду / вахте" />
          <Field label="Языки"><TextIn name="languages" value={form.languages} onInput={(v) => set({ languages: v })} /></Field>
          <Field label="Дополнительно"><TextIn name="extras" value={form.extras} onInput={(v) => set({ extras: v })} /></Field>
        </div>
        <div class="row" ref={saveRow} data-save-row>
          <Btn s={s} k="save" label="Сохранить карточку" working="Сохраняю…"
            onClick={() => void s.run('save', async () => {
              const v = await invoke<ProfileView>('profile_save', { input: workerInput(form) });
              setStored(v);
              setForm(workerFromView(v));
              setSavedHere(true);
              showBadge();
              props.onRefresh();
            })} />
          {badge && <span class="badge ok">сохранено</span>}
          <Btn s={s} k="fill" label="Заполнить из опубликованного" working="Читаю…"
            onClick={() => void s.run('fill', async () => {
              const r = await invoke<CardFillReport>('card_fill_from_published', { overwrite: false });
              if (r.workerFilled) { await loadCard(); props.onRefresh(); }
              return r.summary;
            })} />
        </div>
        <Msg s={s} k="save" />
        <Msg s={s} k="fill" />
      </Card>
      <Card title="Идентичность">
        <div class="small">DID: <code>{ident?.did ?? 'ключ не создан'}</code></div>
        <div class="small muted">Обновлено локально: {ruDateTime(stored?.updatedAt)}</div>
      </Card>
      <PublishPanel side="worker" hasKey={hasKey} onRefresh={props.onRefresh} onCardsChanged={() => void loadCard()} />
    </div>
  );
}

export function CompanyFields({ c, set, full }: { c: CompanyInput; set: (p: Partial<CompanyInput>) => void; full?: boolean }) {
  return (
    <div class="form-grid">
      <Field label="Название компании"><TextIn name="name" value={c.name} onInput={(v) => set({ name: v })} /></Field>
      {full && <Field label="Юридическое название"><TextIn name="legalName" value={c.legalName} onInput={(v) => set({ legalName: v })} /></Field>}
      <Field label="Отрасль"><TextIn name="industry" value={c.industry} onInput={(v) => set({ industry: v })} /></Field>
      <Field label="Направления найма (через запятую)"><TextIn name="directions" value={c.directions} onInput={(v) => set({ directions: v })} /></Field>
      <Field label="Города (через запятую)"><TextIn name="cities" value={c.cities} onInput={(v) => set({ cities: v })} /></Field>
      <Field label="Размер"><Chips name="size" options={COMPANY_SIZE} value={c.size} onChange={(v) => set({ size: v })} /></Field>
      <Field label="Бюджет"><TextIn name="salaryRange" value={c.salaryRange} onInput={(v) => set({ salaryRange: v })} /></Field>
      <Field label="О компании и вакансиях"><TextArea name="company-about" value={c.about} onInput={(v) => set({ about: cutAbout(v) })} /></Field>
      <Check name="company-remote" checked={c.remote} onChange={(v) => set({ remote: v })} label="работаем с удалёнными исполнителями" />
    </div>
  );
}

export const INN_BAD = 'ИНН неверный: проверьте цифры (нужна корректная контрольная сумма)';

export function CompanyScreen(props: CardScreenProps) {
  const s = useScreen();
  const [form, setForm] = useState<CompanyInput>(emptyCompany);
  const [stored, setStored] = useState<CompanyView | null>(null);
  const [ident, setIdent] = useState<IdentityStatus | null>(null);
  const [badge, showBadge] = useSavedBadge();
  const set = (p: Partial<CompanyInput>) => setForm((f) => ({ ...f, ...p }));

  const loadCard = async () => {
    try {
      const v = await invoke<CompanyView>('company_get');
      setStored(v);
      setForm(companyFromView(v));
    } catch { /* the form stays as it is */ }
  };
  useEffect(() => {
    void loadCard();
    invoke<IdentityStatus>('identity_status').then(setIdent).catch(() => setIdent(null));
  }, []);

  const hasKey = ident?.exists === true;
  const innText = form.inn.trim();
  return (
    <div class="own-screen" data-screen="company">
      {ident && !hasKey && <div class="banner-warn" data-banner="no-key">{NO_KEY_BANNER}</div>}
      <Card title="Карточка компании">
        <div class="muted small" data-count>{companyFilledCount(form)}/6 заполнено</div>
        <CompanyFields c={form} set={set} full />
        <div class="form-grid">
          <Field label="Сайт"><TextIn name="website" value={form.website} onInput={(v) => set({ website: v })} /></Field>
          <Field label="Домен"><TextIn name="domain" value={form.domain} onInput={(v) => set({ domain: v })} /></Field>
          <Field label="ИНН">
            <TextIn name="inn" value={form.inn} onInput={(v) => set({ inn: v })} />
            {innText !== '' && (
              <span class={'small ' + (innValid(innText) ? 'ok-msg' : 'error')} data-inn>
                {innValid(innText) ? 'контрольная сумма сходится' : 'похоже на опечатку'}
              </span>
            )}
          </Field>
          <Field label="Формат работы"><Chips name="workFormat" multi options={WORK_FORMAT} value={form.workFormat} onChange={(v) => set({ workFormat: v })} /></Field>
          <Field label="Условия и бонусы"><TextIn name="benefits" value={form.benefits} onInput={(v) => set({ benefits: v })} /></Field>
        </div>
        <div class="row">
          <Btn s={s} k="save" label="Сохранить карточку компании" working="Сохраняю…"
            onClick={() => {
              if (innText !== '' && !innValid(innText)) { s.say('save', { err: INN_BAD }); return; }
              void s.run('save', async () => {
                const v = await invoke<CompanyView>('company_save', { input: { ...form, inn: innText } });
                setStored(v);
                setForm(companyFromView(v));
                showBadge();
                props.onRefresh();
              });
            }} />
          {badge && <span class="badge ok">сохранено</span>}
          <Btn s={s} k="fill" label="Заполнить из опубликованного" working="Читаю…"
            onClick={() => void s.run('fill', async () => {
              const r = await invoke<CardFillReport>('card_fill_from_published', { overwrite: false });
              if (r.companyFilled) { await loadCard(); props.onRefresh(); }
              return r.summary;
            })} />
        </div>
        <Msg s={s} k="save" />
        <Msg s={s} k="fill" />
        <div class="small muted">Обновлено локально: {ruDateTime(stored?.updatedAt)}</div>
      </Card>
      <Card title="Идентичность">
        <div class="small">npub: <code>{ident?.npub ?? 'ключ не создан'}</code></div>
      </Card>
      <PublishPanel side="company" hasKey={hasKey} onRefresh={props.onRefresh} onCardsChanged={() => void loadCard()} />
    </div>
  );
}

