// The files a received grant opens, as the employer sees them: the node gives the page names,
// sizes, types and granted chunks only (each file's key and chunk ids stay in the node, which
// reads them when the files are fetched), and how to fetch them.
import { Fragment } from 'preact';
import { useState } from 'preact/hooks';
import { copyText } from './common';
import type { GrantView } from './records';

interface GrantedFile { name: string; size: number; mime: string; partial: boolean; first: number; count: number }
export interface GrantedFiles { files: GrantedFile[]; store: string | null }

// The node's summary of a granted file index; null when the text is no such summary.
export function grantedFiles(text: string): GrantedFiles | null {
  let summary: unknown;
  try {
    summary = JSON.parse(text);
  } catch {
    return null;
  }
  const { files, store } = (summary ?? {}) as { files?: unknown; store?: unknown };
  if (!Array.isArray(files)) return null;
  return {
    files: files.filter((f) => f && typeof f === 'object').map((f) => ({
      name: typeof f.name === 'string' && f.name ? f.name : 'без имени',
      size: Number.isFinite(f.size) ? Number(f.size) : 0,
      mime: typeof f.mime === 'string' ? f.mime : '',
      partial: f.partial === true,
      first: Number.isFinite(f.chunkStart) ? Number(f.chunkStart) : 0,
      count: Number.isFinite(f.chunkCount) ? Number(f.chunkCount) : 0,
    })),
    store: typeof store === 'string' && store ? store : null,
  };
}

// One word of a shell line: as it is when it holds only characters no shell reads specially,
// else in single quotes (a quote inside as '\'').
export const shellWord = (t: string) => (/^[A-Za-z0-9_@%+=:,./-]+$/.test(t) ? t : `'${t.replace(/'/g, `'\\''`)}'`);

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} Б`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} КБ`;
  return `${(bytes / 1024 / 1024).toFixed(1)} МБ`;
}

const NOWHERE = 'Кандидат не загрузил эти файлы ни в одно хранилище, поэтому скачать их пока нельзя. '
  + 'Попросите его загрузить файлы в хранилище и выдать грант снова.';

// `content` is the files section as the node summarized it, or null when the grant gives single
// files whose index did not open.
export function GrantedFilesView({ grant, content, packPath }: { grant: GrantView; content: string | null; packPath: string }) {
  const [copied, setCopied] = useState<string | null>(null);
  const got = content == null ? null : grantedFiles(content);
  const files = got?.files ?? null;
  const nowhere = got != null && got.files.length > 0 && got.store == null;
  const words = ['twctl', 'files-fetch', '--password', shellWord('ПАРОЛЬ'), '--grant', shellWord(grant.id),
    '--out', shellWord('./файлы-кандидата'), ...(packPath.trim() ? ['--pack-file', shellWord(packPath.trim())] : [])];
  const command = words.join(' ');
  const copy = async (text: string, what: string) => setCopied(await copyText(text) ? what : 'Скопируйте вручную');
  return (
    <div class="mk-granted-files" data-granted-files={grant.id}>
      {content == null ? (
        <div class="small">Грант выдаёт отдельные файлы ({grant.files.length}): их имена и размеры видны при скачивании.</div>
      ) : files == null ? (
        <div class="small error">Список файлов не читается.</div>
      ) : files.length === 0 ? (
        <div class="small muted">Файлов в гранте нет.</div>
      ) : (
        <table class="mk-table">
          <thead><tr><th>Файл</th><th>Размер</th><th>Тип</th></tr></thead>
          <tbody>
            {files.map((f, i) => (
              <tr key={i} data-granted-file={f.name}>
                <td>{f.name}{f.partial ? ` (часть: чанки ${f.first}–${f.first + f.count - 1})` : ''}</td>
                <td>{sizeText(f.size)}</td>
                <td>{f.mime || '—'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {nowhere ? (
        <div class="small warn" data-files-nowhere>{NOWHERE}</div>
      ) : (
        <div class="small">
          Файлы скачиваются и расшифровываются командой{' '}
          {/* The line breaks only between its words. */}
          <code class="mk-command" data-fetch-command>
            {words.map((w, i) => <Fragment key={i}>{i > 0 && ' '}<span class="mk-word">{w}</span></Fragment>)}
          </code>
        </div>
      )}
      <div class="mk-row small">
        <span>грант <code data-grant-id>{grant.id}</code></span>
        <button onClick={() => void copy(grant.id, 'id гранта скопирован')}>копировать id гранта</button>
        {!nowhere && <button onClick={() => void copy(command, 'Команда скопирована')}>копировать команду</button>}
        {copied && <span class="muted" data-copied>{copied}</span>}
      </div>
    </div>
  );
}
