// Resumes the candidates opened by grants (received grants).
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import {
  Btn, Card, Msg, type ScreenProps, cut, listOr, onText, ruDate, sectionLabel, useAction, useNames,
} from './common';
import { handOver, take } from './handover';
import { GrantedFilesView, grantedFiles } from './granted-files';
import { grantRowId, markShownRead } from './inbox-read';
import type { GrantView, PackSectionView } from './records';
import { type JournalFetch, journalOf, readSaid } from '../reach';

export function daysLeft(expiresAt: string): string {
  const ms = Date.parse(expiresAt);
  if (!Number.isFinite(ms)) return 'бессрочно';
  const left = ms - Date.now();
  return left <= 0 ? 'истёк' : `${Math.ceil(left / 86_400_000)} дн.`;
}

const NEED_PACK = 'Укажите файл пакета кандидата (pack.enc.json): грант открывает только его. '
  + 'Файл присылает сам кандидат — у себя он найдёт путь в «Документы» → «Состояние пакета» («копировать путь»).';

const CLOSED: Record<string, string> = { expired: 'истёк', revoked: 'отозван', pending: 'не опубликован' };

// The pack file path given for each grant, kept across openings of the screen.
const PATHS_KEY = 'tarnwick_pack_paths';
function readPaths(): Record<string, string> {
  try {
    const v: unknown = JSON.parse(localStorage.getItem(PATHS_KEY) ?? '{}');
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    return Object.fromEntries(Object.entries(v).filter(([, p]) => typeof p === 'string'));
  } catch {
    return {};
  }
}
function keepPaths(paths: Record<string, string>): void {
  try {
    localStorage.setItem(PATHS_KEY, JSON.stringify(paths));
  } catch {
    // Without storage the paths last while the screen is open.
  }
}

// What a grant gives of the files: single files by number; the whole section, counted once it
// has been opened (`files` is the opened section's content).
export function grantFilesLine(g: GrantView, files?: string): string {
  if (g.files.length > 0) {
    const partial = Object.keys(g.ranges ?? {}).length;
    return `файлов: ${g.files.length}` + (partial > 0 ? ` · частично: ${partial}` : '');
  }
  if (!g.scope.includes('files')) return 'без файлов';
  const listed = files == null ? null : grantedFiles(files);
  return listed ? `файлы: все (${listed.files.length})` : 'файлы: все';
}

export function ResumesScreen({ onOpen, refresh }: ScreenProps) {
  const act = useAction();
  const [grants, setGrants] = useState<GrantView[]>([]);
  const [focus] = useState<string | undefined>(() => take('grantId'));
  const [paths, setPaths] = useState<Record<string, string>>(readPaths);
  const [opened, setOpened] = useState<{ id: string; sections: PackSectionView[] } | null>(null);
  const focusRef = useRef<HTMLDivElement>(null);
  const pathInputs = useRef(new Map<string, HTMLInputElement>());
  const pathOf = (id: string) => (Object.prototype.hasOwnProperty.call(paths, id) ? paths[id] : '');
  const setPath = (id: string, path: string) => {
    const listed = new Set(grants.map((g) => g.id));
    const next = Object.fromEntries(Object.entries({ ...paths, [id]: path }).filter(([k, p]) => listed.has(k) && p !== ''));
    setPaths(next);
    keepPaths(next);
  };

  // The grants shown mark their inbox rows read.
  const show = (list: GrantView[]) => {
    setGrants(list);
    void markShownRead(list.map((g) => grantRowId(g.id)), refresh);
  };
  const load = async () => show((await listOr<GrantView>('grants_list')).filter((g) => g.role === 'received'));
  useEffect(() => { void load(); }, []);
  useEffect(() => { focusRef.current?.scrollIntoView({ block: 'center' }); }, [grants.length]);
  const name = useNames(grants.map((g) => g.peer));

  const fetch = () => act.run('fetch', async () => {
    const got = journalOf(await invoke<JournalFetch<GrantView>>('grants_fetch', { password: null, withReport: true }));
    const list = got.items.filter((g) => g.role === 'received');
    show(list);
    return readSaid('Гранты не прочитаны', `Грантов в журнале: ${list.length}`, got.relays, got.unanswered);
  });
  const open = (g: GrantView) => {
    const path = pathOf(g.id);
    // Without a path the node would read this user's own pack: the candidate's file comes first.
    if (!path.trim()) {
      act.say('open:' + g.id, NEED_PACK, true);
      pathInputs.current.get(g.id)?.focus();
      return;
    }
    return openWith(g, path);
  };
  const openWith = (g: GrantView, path: string) => act.run('open:' + g.id, async () => {
    let sections: PackSectionView[];
    try {
      sections = await invoke<PackSectionView[]>('grant_open', { password: '', grantId: g.id, packPath: path });
    } catch (e) {
      // A grant the candidate has withdrawn is marked so by the node: the list shows it closed.
      await load();
      throw e;
    }
    setOpened({ id: g.id, sections });
    return `Резюме открыто: секций ${sections.length}`;
  });
  const chat = (g: GrantView) => { handOver({ peer: g.peerNpub || g.peer }); onOpen('chat'); };

  const active = grants.filter((g) => g.state === 'active');
  const closed = grants.filter((g) => g.state !== 'active');

  return (
    <div class="mk-screen mk-resumes">
      <div class="mk-row">
        <Btn act={act} at="fetch" label="Прочитать гранты из релеев" busyLabel="Читаю…" onClick={() => void fetch()} />
        <span class="mk-badge ok">активных: {active.length}</span>
        <span class="mk-badge">закрытых: {closed.length}</span>
      </div>
      <Msg act={act} at="fetch" />
      {active.map((g) => {
        const openedFiles = opened?.id === g.id ? opened.sections.find((x) => x.id === 'files')?.content : undefined;
        return (
          <div key={g.id} ref={g.id === focus ? focusRef : undefined}>
            <Card class={'mk-grant' + (g.id === focus ? ' mk-focus' : '')}>
              <div class="mk-row" data-grant={g.id}>
                <b class="mk-grow">{name(g.peer) ?? 'Резюме кандидата'}</b>
                <span class="mk-badge ok">активен · {daysLeft(g.expiresAt)}</span>
                <button onClick={() => chat(g)}>Написать</button>
              </div>
              <div class="mk-quals">{g.scope.map((s) => <span class="mk-chip" key={s}>{sectionLabel(s)}</span>)}</div>
              <div class="muted small" data-grant-files>{grantFilesLine(g, openedFiles)}</div>
              <div class="muted small">выдан {ruDate(g.createdAt)} · до {ruDate(g.expiresAt)} · грант {cut(g.id)}</div>
              <div class="mk-row">
                <input class="mk-grow" data-pack-path={g.id} aria-label="Файл пакета кандидата"
                  ref={(el) => { if (el) pathInputs.current.set(g.id, el); else pathInputs.current.delete(g.id); }}
                  placeholder="/путь/к/pack.enc.json (если файл пакета не в локальном хранилище)"
                  value={pathOf(g.id)} onInput={onText((v) => setPath(g.id, v))} />
                <Btn act={act} at={'open:' + g.id} label="Открыть резюме" busyLabel="Расшифровываю…" onClick={() => void open(g)} />
              </div>
              <Msg act={act} at={'open:' + g.id} />
              {opened?.id === g.id && (
                <div class="mk-opened">
                  <div class="mk-row"><b class="mk-grow">Открытое резюме гранта {cut(g.id)}</b><button onClick={() => setOpened(null)}>Свернуть</button></div>
                  {opened.sections.map((s) => (
                    <Card key={s.id} title={s.title || sectionLabel(s.id)} class="mk-section">
                      {s.id === 'files'
                        ? <GrantedFilesView grant={g} content={s.content} packPath={pathOf(g.id)} />
                        : <div class="mk-text">{s.content}</div>}
                    </Card>
                  ))}
                  {g.files.length > 0 && !opened.sections.some((s) => s.id === 'files') && (
                    <Card title={sectionLabel('files')} class="mk-section">
                      <GrantedFilesView grant={g} content={null} packPath={pathOf(g.id)} />
                    </Card>
                  )}
                </div>
              )}
            </Card>
          </div>
        );
      })}
      {closed.length > 0 && (
        <Card title="Закрытые гранты">
          {closed.map((g) => (
            <div class="mk-row" key={g.id} data-grant={g.id}>
              <span class="mk-badge">{CLOSED[g.state] ?? g.state}</span>
              <span class="mk-grow">{name(g.peer) ?? cut(g.peerNpub || g.peer)} · {g.scope.map(sectionLabel).join(', ')} · до {ruDate(g.expiresAt)}
                {g.state === 'revoked' && ' · ключи пакета сменились — доступ, вероятно, отозван кандидатом'}</span>
              <button onClick={() => chat(g)}>Написать</button>
              <Msg act={act} at={'open:' + g.id} />
            </div>
          ))}
        </Card>
      )}
      {grants.length === 0 && <div class="muted mk-empty">Грантов пока нет</div>}
    </div>
  );
}
