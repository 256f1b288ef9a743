// Small building blocks shared by the setup, settings, overview, card and pack screens.
import type { ComponentChildren } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { ROLES, type Role } from '../model';
import { Icon } from '../icons';
import type { Said } from '../reach';
import { useReveal } from '../reveal';
import type { ReadinessItem } from '../types';

// A result, a warning (done, yet not what was wanted: said with its reason) or a failure.
export interface Note { ok?: string; warn?: string; err?: string }

// One screen's busy flag and the message under each of its controls.
export interface Screen {
  busy: string | null;
  run: (key: string, fn: () => Promise<string | Said | void | null>) => Promise<void>;
  say: (key: string, note: Note | null) => void;
  note: (key: string) => Note | undefined;
}

export function useScreen(): Screen {
  const [busy, setBusy] = useState<string | null>(null);
  const [notes, setNotes] = useState<Record<string, Note>>({});
  const running = useRef(false);
  const say = (key: string, note: Note | null) =>
    setNotes((prev) => {
      const next = { ...prev };
      if (note) next[key] = note; else delete next[key];
      return next;
    });
  const run = async (key: string, fn: () => Promise<string | Said | void | null>) => {
    if (running.current) return;
    running.current = true;
    setBusy(key);
    say(key, null);
    try {
      const msg = await fn();
      if (typeof msg === 'string' && msg) say(key, { ok: msg });
      else if (msg && typeof msg === 'object') say(key, msg.warn ? { warn: msg.text } : { ok: msg.text });
    } catch (e) {
      say(key, { err: errorText(e) });
    } finally {
      running.current = false;
      setBusy(null);
    }
  };
  return { busy, run, say, note: (key) => notes[key] };
}

export function Msg({ s, k }: { s: Screen; k: string }) {
  const n = s.note(k);
  const ref = useReveal(n);
  if (!n) return null;
  if (n.err) return <div ref={ref} class="error" data-msg={k}>{n.err}</div>;
  if (n.warn) return <div ref={ref} class="warn-msg" data-msg={k} data-warn>{n.warn}</div>;
  return <div ref={ref} class="ok-msg" data-msg={k}>{n.ok}</div>;
}

// A button of a screen: disabled while any call of the screen runs; says what it does meanwhile.
export function Btn(props: {
  s: Screen; k: string; label: string; working?: string; disabled?: boolean; title?: string;
  onClick: () => void; cls?: string;
}) {
  const { s, k } = props;
  return (
    <button
      class={props.cls}
      title={props.title}
      disabled={s.busy !== null || props.disabled}
      onClick={props.onClick}
    >
      {s.busy === k ? props.working ?? 'Работаю…' : props.label}
    </button>
  );
}

export function Card({ title, children, cls }: { title?: string; children: ComponentChildren; cls?: string }) {
  return (
    <div class={'card' + (cls ? ' ' + cls : '')}>
      {title && <h3>{title}</h3>}
      {children}
    </div>
  );
}

export function Field({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <label class="field">
      <span class="muted small">{label}</span>
      {children}
    </label>
  );
}

export function TextIn(props: {
  value: string; onInput: (v: string) => void; placeholder?: string; type?: string; name?: string;
  onEnter?: () => void;
}) {
  return (
    <input
      type={props.type ?? 'text'}
      name={props.name}
      value={props.value}
      placeholder={props.placeholder}
      onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
      onKeyDown={props.onEnter ? (e) => { if (e.key === 'Enter') props.onEnter!(); } : undefined}
    />
  );
}

export function TextArea(props: { value: string; onInput: (v: string) => void; name?: string; placeholder?: string; rows?: number }) {
  return (
    <textarea
      name={props.name}
      rows={props.rows ?? 4}
      value={props.value}
      placeholder={props.placeholder}
      onInput={(e) => props.onInput((e.target as HTMLTextAreaElement).value)}
    />
  );
}

export function Check(props: { checked: boolean; onChange: (v: boolean) => void; label: string; name?: string; disabled?: boolean }) {
  return (
    <label class="check-row">
      <input
        type="checkbox"
        name={props.name}
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)}
      />
      <span>{props.label}</span>
    </label>
  );
}

// Choice chips: one value, or several kept as one comma-and-blank-separated text.
export function Chips(props: { options: string[]; value: string; onChange: (v: string) => void; multi?: boolean; name?: string }) {
  const chosen = props.multi ? splitList(props.value) : [props.value];
  const click = (o: string) => {
    if (!props.multi) { props.onChange(props.value === o ? '' : o); return; }
    const next = chosen.includes(o) ? chosen.filter((c) => c !== o) : [...chosen, o];
    props.onChange(props.options.filter((x) => next.includes(x)).concat(next.filter((x) => !props.options.includes(x))).join(', '));
  };
  return (
    <div class="chips" data-name={props.name}>
      {props.options.map((o) => (
        <button type="button" key={o} class={'chip' + (chosen.includes(o) ? ' on' : '')} onClick={() => click(o)}>{o}</button>
      ))}
    </div>
  );
}

export function splitList(text: string): string[] {
  return text.split(',').map((p) => p.trim()).filter((p) => p !== '');
}

// The readiness checklist; compact hides the hints of items already done.
export function Checklist(props: { items: ReadinessItem[]; compact?: boolean; onOpen: (view: string) => void; disabled?: boolean }) {
  return (
    <div class="readiness">
      <ul>
        {props.items.map((i) => (
          <li key={i.id} class={i.done ? 'done' : ''} data-item={i.id}>
            <span class="check">{i.done ? '✔' : '○'}</span>
            <div class="item-text">
              <div>{i.title}{i.optional ? <span class="muted small"> · по желанию</span> : null}</div>
              {!(props.compact && i.done) && <div class="muted small">{i.hint}</div>}
            </div>
            {!i.done && <button disabled={props.disabled} onClick={() => props.onOpen(i.view)}>{i.action}</button>}
          </li>
        ))}
      </ul>
    </div>
  );
}

export const ROLE_SCREENS: Record<Role, string[]> = {
  worker: [
    'Моя карточка: публикация kind 0 и бейджи квалификаций',
    'Документы: резюме и файлы в шифрованном пакете',
    'Заявки работодателей: одобрение полностью или по секциям',
    'Репутация и заказы в роли исполнителя',
  ],
  employer: [
    'Поиск исполнителей по локальному индексу карточек',
    'Мои заявки: кому отправлено и кто открыл доступ',
    'Резюме по грантам: то, что кандидат разрешил увидеть',
    'Заказы и чат с контрагентами',
  ],
  both: [
    'Оба набора экранов в одном узле',
    'Переключение режима одним нажатием',
    'Общий ключ, карточка и репутация для обеих сторон',
    'Удобно фрилансерам и небольшим студиям',
  ],
};

export function RoleCards(props: { chosen: Role | null; onPick: (r: Role) => void; compact?: boolean; disabled?: boolean }) {
  return (
    <div class={'role-cards' + (props.compact ? ' compact' : '')}>
      {(Object.keys(ROLES) as Role[]).map((r) => (
        <button
          key={r}
          type="button"
          data-role={r}
          class={'role-card' + (props.chosen === r ? ' on' : '')}
          disabled={props.disabled}
          onClick={() => props.onPick(r)}
        >
          <div class="role-head"><Icon ch={ROLES[r].icon} /> <b>{ROLES[r].title}</b>
            {props.chosen === r && <span class="badge">выбрано</span>}</div>
          <div class="muted small">{ROLES[r].tagline}</div>
          {!props.compact && <ul class="small">{ROLE_SCREENS[r].map((t) => <li key={t}>{t}</li>)}</ul>}
        </button>
      ))}
    </div>
  );
}

export const AUTOLOCK_CHOICES: [string, number][] = [['выкл', 0], ['5 мин', 300], ['15 мин', 900], ['30 мин', 1800], ['60 мин', 3600]];

export function autolockMessage(seconds: number): string {
  return seconds === 0
    ? 'Автолок выключен — сессия живёт до выхода из приложения'
    : `Автолок: ${Math.round(seconds / 60)} мин бездействия`;
}

export function ruDate(text: string | null | undefined): string {
  if (!text) return '—';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleDateString('ru-RU');
}

export function ruDateTime(text: string | null | undefined): string {
  if (!text) return '—';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString('ru-RU');
}

export function digitsOnly(text: string): string {
  return text.replace(/[^0-9]/g, '');
}

export const ABOUT_MAX = 1500;
export const cutAbout = (text: string) => text.slice(0, ABOUT_MAX);

export const blank = (t: string | null | undefined) => !t || t.trim() === '';

// The nsec shown once, with its banner.
export function NsecOnce({ nsec, children }: { nsec: string; children?: ComponentChildren }) {
  return (
    <div class="banner-warn nsec-once">
      <div>nsec показывается один раз и нигде не хранится. Запишите его офлайн: без него ключ не восстановить, если забыть пароль.</div>
      <code class="nsec">{nsec}</code>
      {children}
    </div>
  );
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
