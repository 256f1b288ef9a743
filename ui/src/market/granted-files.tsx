// The files a received grant opens, as the employer sees them: names and sizes only (the index
// also carries each file's key and chunk ids, which stay off the screen), and how to fetch them.
import { useState } from 'preact/hooks';
import { copyText } from './common';
import type { GrantView } from './records';

interface GrantedFile { name: string; size: number; mime: string; partial: boolean; first: number; count: number }

// The entries of a file index text; null when the text is no file index.
export function grantedFiles(text: string): GrantedFile[] | null {
  let index: unknown;
  try {
    index = JSON.parse(text);
  } catch {
    return null;
  }
  const files = (index as { files?: unknown })?.files;
  if (!Array.isArray(files)) return null;
  return files.filter((f) => f && typeof f === 'object').map((f) => ({
    name: typeof f.name === 'string' && f.name ? f.name : 'без имени',
    size: Number.isFinite(f.size) ? Number(f.size) : 0,
    mime: typeof f.mime === 'string' ? f.mime : '',
    partial: f.partial === true,
    first: Number.isFinite(f.chunkStart) ? Number(f.chunkStart) : 0,
    count: Array.isArray(f.chunks) ? f.chunks.length : 0,
  }));
}

const shellWord = (t: string) => (/^[\w./@:+-]+$/.test(t) ? t : `'${t.replace(/'/g, `'\\''`)}'`);

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} Б`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} КБ`;
  return `${(bytes / 1024 / 1024).toFixed(1)} МБ`;
}

// `content` is the opened files section, or null when the grant gives single files (their index
// opens only when they are fetched).
export function GrantedFilesView({ grant, content, packPath }: { grant: GrantView; content: string | null; packPath: string }) {
  const [copied, setCopied] = useState<string | null>(null);
  const files = content == null ? null : grantedFiles(content);
  const command = `twctl files-fetch --password ПАРОЛЬ --grant ${grant.id} --out ./файлы-кандидата`
    + (packPath.trim() ? ` --pack-file ${shellWord(packPath.trim())}` : '');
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
      <div class="small">
        Файлы скачиваются и расшифровываются командой <code data-fetch-command>{command}</code>
      </div>
      <div class="mk-row small">
        <span>грант <code data-grant-id>{grant.id}</code></span>
        <button onClick={() => void copy(grant.id, 'id гранта скопирован')}>копировать id гранта</button>
        <button onClick={() => void copy(command, 'Команда скопирована')}>копировать команду</button>
        {copied && <span class="muted" data-copied>{copied}</span>}
      </div>
    </div>
  );
}
