// The private pack screen: sections, access revocation, photo, files and storage.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { Btn, Card, Check, Field, Msg, TextArea, TextIn, copyText, digitsOnly, ruDateTime, useScreen } from './kit';
import { sectionLabel } from '../labels';
import type {
  BlobStatus, FileEntry, ManifestSection, PackManifest, PackRotateReport, PackSectionView, PackStatus, PublicPhoto, StorageReport,
  UploadReport,
} from './types';

export const PACK_SECTIONS: [string, string, string][] = [
  ['summary', 'О себе и контакты', 'ФИО, город, телефон, email, ссылки'],
  ['experience', 'Опыт работы', 'Компании, годы, чем занимались, стек'],
  ['education', 'Образование', 'Вуз, специальность, год, курсы'],
  ['projects', 'Проекты и портфолио', 'Что сделали, результат, ссылки'],
];

// The sections a revocation can name: those the pack lists (the fixed table while there is no pack).
// The files section counts only while it holds files: re-keying an empty one fails.
const FIXED_SECTIONS: ManifestSection[] = [
  ...PACK_SECTIONS.map(([id, title]) => ({ id, title, size: 0, hash: '' })),
  { id: 'files', title: 'Файлы (CV, дипломы)', size: 0, hash: '' },
];
export function revocableSections(status: PackStatus | null): ManifestSection[] {
  const listed = status?.exists ? status.sections : FIXED_SECTIONS.filter((x) => x.id !== 'files');
  const place = (id: string) => { const i = FIXED_SECTIONS.findIndex((x) => x.id === id); return i < 0 ? FIXED_SECTIONS.length : i; };
  return listed
    .filter((x, i) => listed.findIndex((y) => y.id === x.id) === i)
    .filter((x) => x.id !== 'files' || x.filesCount !== 0)
    .sort((a, b) => place(a.id) - place(b.id));
}

// What a revocation will do: the section ids to re-key, in the pack's order (nothing ticked
// stands for every section listed), and whether the files go with them: exactly when their
// section does, so the files are never re-keyed for another section's sake.
export function revocationPlan(picked: string[], sections: ManifestSection[]) {
  const ids = sections.map((x) => x.id);
  const chosen = ids.filter((id) => picked.includes(id));
  const scope = chosen.length ? chosen : ids;
  return { scope, files: scope.includes('files') };
}
const KINDS: [string, string][] = [['local', 'локальная папка'], ['ipfs', 'IPFS (Kubo)'], ['http', 'HTTP-пин'], ['s3', 'S3 / MinIO']];

interface StoreForm {
  kind: string; dir: string; endpoint: string; region: string; bucket: string; prefix: string; base: string;
  accessKey: string; secretKey: string; token: string; api: string; gateway: string; pin: boolean; presign: boolean;
  presignSecs: string;
}
const STORE_DEFAULTS: StoreForm = {
  kind: 'local', dir: '', endpoint: '', region: 'us-east-1', bucket: '', prefix: 'tarnwick-chunks/', base: '',
  accessKey: '', secretKey: '', token: '', api: '', gateway: '', pin: true, presign: false, presignSecs: '604800',
};
const orNull = (t: string) => (t === '' ? null : t);

export function blobSetArgs(f: StoreForm) {
  return {
    password: '', kind: f.kind, dir: orNull(f.dir), endpoint: orNull(f.endpoint), region: orNull(f.region),
    bucket: orNull(f.bucket), prefix: orNull(f.prefix), base: orNull(f.base), accessKey: orNull(f.accessKey),
    secretKey: orNull(f.secretKey), token: orNull(f.token), api: orNull(f.api), gateway: orNull(f.gateway),
    pin: f.pin, presign: f.presign, presignSecs: f.presignSecs === '' ? null : Number(f.presignSecs),
  };
}

export function PackScreen({ onRefresh }: { onRefresh: () => void }) {
  const s = useScreen();
  const [status, setStatus] = useState<PackStatus | null>(null);
  // Until the pack's status is read, the revocation form has no sections to offer.
  const [statusRead, setStatusRead] = useState(false);
  const [blob, setBlob] = useState<BlobStatus | null>(null);
  const [thumb, setThumb] = useState<PublicPhoto | null>(null);
  const [texts, setTexts] = useState<Record<string, string>>({});
  const [picked, setPicked] = useState<string[]>([]);
  const [photoPath, setPhotoPath] = useState('');
  const [photo, setPhoto] = useState<string | null>(null);
  const [filePath, setFilePath] = useState('');
  const [outPath, setOutPath] = useState('');
  const [report, setReport] = useState<StorageReport | null>(null);
  const [store, setStore] = useState<StoreForm>(STORE_DEFAULTS);
  const setF = (p: Partial<StoreForm>) => setStore((f) => ({ ...f, ...p }));

  const loadStatus = () => invoke<PackStatus>('pack_status').then(setStatus).catch(() => setStatus(null))
    .finally(() => setStatusRead(true));
  const loadBlob = () => invoke<BlobStatus>('blob_status', { password: null }).then(setBlob).catch(() => setBlob(null));
  const loadThumb = () => invoke<PublicPhoto | null>('photo_thumb').then(setThumb).catch(() => setThumb(null));
  const loadReport = async () => { setReport(await invoke<StorageReport>('pack_files_report', { password: '' })); };
  useEffect(() => { void loadStatus(); void loadBlob(); void loadThumb(); }, []);

  const files = report?.rows ?? [];
  const revocable = revocableSections(status);
  const plan = revocationPlan(picked, revocable);
  const filesSection = revocable.find((x) => x.id === 'files');
  const titleOf = (id: string) => revocable.find((x) => x.id === id)?.title ?? sectionLabel(id);
  // A change of the choice takes the last result off the screen: it told of another choice.
  const pick = (id: string, on: boolean) => {
    const base = picked.filter((x) => x !== id);
    setPicked(on ? [...base, id] : base);
    s.say('rotate', null);
  };
  // «включить файлы» is the files section's own box seen from the files' side.
  const pickFiles = (on: boolean) => {
    if (on) pick('files', true);
    else if (picked.length === 0) { setPicked(revocable.map((x) => x.id).filter((x) => x !== 'files')); s.say('rotate', null); }
    else pick('files', false);
  };
  // After a file or the photo changes, the pack's sections change too (the files section appears).
  const afterFiles = async () => { await loadStatus(); onRefresh(); };
  return (
    <div class="own-screen pack" data-screen="pack">
      <Card title="Состояние пакета">
        <dl class="kv">
          <dt>Создан</dt><dd data-pack="exists">{status ? (status.exists ? 'да' : 'нет') : '—'}</dd>
          <dt>id пакета</dt><dd><code>{status?.packId ?? '—'}</code></dd>
          <dt>Обновлён</dt><dd>{ruDateTime(status?.updatedAt)}</dd>
        </dl>
        {status?.error && <div class="error small" data-pack="error">Файл пакета есть, но не читается: {status.error}</div>}
        {status && status.sections.length > 0 && (
          <ul class="small" data-pack="sections">
            {status.sections.map((x) => <li key={x.id}>{x.title} ({x.id}) · {x.size} Б</li>)}
          </ul>
        )}
        {status && (
          <div class="row small">
            <code>{status.path}</code>
            <button onClick={async () => {
              if (await copyText(status.path)) s.say('path', { ok: 'Путь к файлу пакета скопирован' });
              else s.say('path', { err: 'Скопируйте путь вручную' });
            }}>копировать путь</button>
          </div>
        )}
        <Msg s={s} k="path" />
      </Card>

      <Card title="Секции">
        <Btn s={s} k="load" label="Расшифровать для редактирования" working="Расшифровываю…"
          onClick={() => void s.run('load', async () => {
            const list = await invoke<PackSectionView[]>('pack_load', { password: '' });
            const next: Record<string, string> = {};
            for (const sec of list) if (PACK_SECTIONS.some(([id]) => id === sec.id)) next[sec.id] = sec.content;
            setTexts(next);
            return `Расшифровано секций: ${list.length}`;
          })} />
        <Msg s={s} k="load" />
        {PACK_SECTIONS.map(([id, title, hint]) => (
          <Field key={id} label={title}>
            <TextArea name={`section-${id}`} value={texts[id] ?? ''} placeholder={hint}
              onInput={(v) => setTexts((t) => ({ ...t, [id]: v }))} />
          </Field>
        ))}
        <Btn s={s} k="save" label="Сохранить в пакет" working="Шифрую…"
          onClick={() => {
            const sections = PACK_SECTIONS.filter(([id]) => (texts[id] ?? '').trim() !== '').map(([id]) => [id, texts[id]]);
            if (sections.length === 0) { s.say('save', { err: 'заполните хотя бы одну секцию' }); return; }
            void s.run('save', async () => {
              const m = await invoke<PackManifest>('pack_save', { password: '', sections });
              await loadStatus();
              onRefresh();
              return `Пакет сохранён: ${sections.length} секций, id ${m.id}`;
            });
          }} />
        <Msg s={s} k="save" />
      </Card>

      <Card title="Отзыв доступа">
        <div class="small">Секции, ключи которых сменить (ничего не отмечено — все):</div>
        {!statusRead ? <div class="muted small" data-rotate-loading>загрузка…</div> : <>
        <div class="row" data-rotate-sections>
          {revocable.map((x) => (
            <Check key={x.id} name={`rotate-section-${x.id}`} label={x.title} checked={picked.includes(x.id)}
              onChange={(on) => pick(x.id, on)} />
          ))}
        </div>
        <Check name="rotate-files" checked={plan.files} disabled={!filesSection} onChange={pickFiles}
          label="включить файлы (пересобрать чанки новыми ключами)" />
        <div class="small" data-rotate-plan>
          {plan.scope.length === 0 ? 'В пакете нет секций — менять нечего.' : (
            <>
              Будут сменены ключи: {plan.scope.map(titleOf).join(', ')}
              {plan.files
                ? ` — файлы${filesSection?.filesCount != null ? ` (${filesSection.filesCount})` : ''} будут перешифрованы, их чанки нужно будет снова загрузить в хранилище.`
                : filesSection ? ' — файлы не перешифровываются.' : '.'}
              {' '}Все активные выданные гранты отметятся отозванными; не откроется по ним то, чьи ключи сменены.
            </>
          )}
        </div>
        </>}
        <Btn s={s} k="rotate" label="Отозвать доступ (сменить ключи)" working="Меняю ключи…" disabled={!statusRead || plan.scope.length === 0}
          onClick={() => void s.run('rotate', async () => {
            const r = await invoke<PackRotateReport>('pack_rotate', { password: '', scope: plan.scope, files: plan.files });
            await loadStatus();
            onRefresh();
            return `Ключи сменены: секции ${r.rotatedSections.length ? r.rotatedSections.map(titleOf).join(', ') : '—'}`
              + (r.rotatedFiles > 0 ? `, файлов ${r.rotatedFiles} (${r.rotatedChunks} чанков)` : '')
              + `; отозвано грантов: ${r.revokedGrants}`;
          })} />
        <Msg s={s} k="rotate" />
      </Card>

      <Card title="Фотография">
        <div class="row">
          <TextIn name="photo-path" value={photoPath} onInput={setPhotoPath} placeholder="/путь/к/фото.jpg" />
          <Btn s={s} k="photo" label="Установить фото" working="Обрабатываю…"
            onClick={() => {
              if (photoPath.trim() === '') { s.say('photo', { err: 'укажите путь к фотографии (jpg/png/webp, до 5 МБ)' }); return; }
              void s.run('photo', async () => {
                const e = await invoke<FileEntry>('photo_set', { password: '', path: photoPath });
                setPhoto(await invoke<string | null>('photo_data', { password: '' }).catch(() => null));
                await loadThumb();
                await loadReport().catch(() => {});
                await afterFiles();
                return `Фотография обновлена: ${e.name} (${e.size} Б), миниатюра для карточки готова`;
              });
            }} />
          <Btn s={s} k="photo-show" label="Показать фото" working="Расшифровываю…"
            onClick={() => void s.run('photo-show', async () => {
              const d = await invoke<string | null>('photo_data', { password: '' });
              setPhoto(d);
              return d ? null : 'В пакете нет фотографии';
            })} />
          <Btn s={s} k="photo-remove" label="Удалить" working="Удаляю…"
            onClick={() => void s.run('photo-remove', async () => {
              await invoke('photo_remove', { password: '' });
              setPhoto(null);
              await loadThumb();
              await afterFiles();
              return 'Фотография удалена из пакета (и из карточки при следующей публикации)';
            })} />
        </div>
        <Msg s={s} k="photo" /><Msg s={s} k="photo-show" /><Msg s={s} k="photo-remove" />
        {photo && photo.startsWith('data:image/') && <img class="photo" src={photo} alt="" />}
        {thumb && (
          <div class="sub">
            <div class="row">
              <img src={thumb.dataUrl} alt="" width={48} height={48} />
              <span class="small" data-thumb>Публичная миниатюра: {thumb.width}×{thumb.height} · {(thumb.bytes / 1024).toFixed(1)} КБ (JPEG)</span>
            </div>
            <Check name="photo-public" checked={thumb.enabled} disabled={s.busy !== null} label="публиковать в карточке (picture)"
              onChange={(v) => void s.run('photo-public', async () => {
                setThumb(await invoke<PublicPhoto>('photo_public', { enabled: v }));
                return v ? 'Миниатюра будет в карточке при следующей публикации профиля' : 'Миниатюра не публикуется в карточке';
              })} />
            <Msg s={s} k="photo-public" />
          </div>
        )}
      </Card>

      <Card title="Файлы">
        <div class="row">
          <TextIn name="file-path" value={filePath} onInput={setFilePath} placeholder="/путь/к/файлу.pdf" />
          <Btn s={s} k="file-add" label="Добавить файл" working="Шифрую…"
            onClick={() => {
              if (filePath.trim() === '') { s.say('file-add', { err: 'укажите путь к файлу на диске' }); return; }
              void s.run('file-add', async () => {
                const e = await invoke<FileEntry>('pack_file_add', { password: '', path: filePath, name: null, mime: null });
                await loadReport();
                await afterFiles();
                return `Файл добавлен: ${e.name} (${e.size} Б, чанков ${e.chunks.length})`;
              });
            }} />
          <Btn s={s} k="files" label="Показать файлы" working="Читаю…" onClick={() => void s.run('files', loadReport)} />
        </div>
        <Msg s={s} k="file-add" /><Msg s={s} k="files" />
        {report && (
          <>
            {files.length > 0 && (
              <table class="files">
                <thead><tr><th>Имя</th><th>Размер</th><th>Чанков</th><th /></tr></thead>
                <tbody>
                  {files.map((f) => (
                    <tr key={f.id} data-file={f.id}>
                      <td>{f.name}</td><td>{f.size} Б</td><td>{f.chunks}</td>
                      <td><Btn s={s} k="file-remove" label="удалить" working="…"
                        onClick={() => void s.run('file-remove', async () => {
                          setReport(await invoke<StorageReport>('pack_file_remove', { password: '', file: f.id }));
                          await afterFiles();
                          return 'Файл удалён из пакета';
                        })} /></td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
            <div class="small" data-line="files">
              Всего: {report.files} файл(ов), {report.bytes} Б{report.store ? ` · хранилище: ${report.store.kind}` : ' · хранилище не задано'}
            </div>
          </>
        )}
        <Msg s={s} k="file-remove" />
        <div class="row">
          <TextIn name="out-path" value={outPath} onInput={setOutPath} placeholder="куда сохранить расшифрованный файл" />
          <Btn s={s} k="export" label="Сохранить первый файл" working="Расшифровываю…" disabled={files.length === 0}
            onClick={() => {
              if (outPath.trim() === '') { s.say('export', { err: 'укажите путь, куда сохранить расшифрованный файл' }); return; }
              void s.run('export', async () => {
                const n = await invoke<number>('pack_file_export', { password: '', file: files[0].id, out: outPath });
                return `Файл расшифрован: ${outPath} (${n} Б)`;
              });
            }} />
        </div>
        <Msg s={s} k="export" />
      </Card>

      <Card title="Хранилище">
        <div class="small" data-line="blob">
          сейчас: {blob ? (blob.configured && blob.store ? blob.store.kind : 'не задано') : '—'}
          {blob?.hasSecretKey ? ' · есть секрет' : ''}{blob?.hasToken ? ' · есть токен' : ''}
        </div>
        <Field label="Тип">
          <select name="store-kind" value={store.kind} onChange={(e) => setF({ kind: (e.target as HTMLSelectElement).value })}>
            {KINDS.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
          </select>
        </Field>
        {store.kind === 'local' && <Field label="Папка"><TextIn name="store-dir" value={store.dir} onInput={(v) => setF({ dir: v })} /></Field>}
        {store.kind === 's3' && (
          <div class="form-grid">
            <Field label="Endpoint"><TextIn name="store-endpoint" value={store.endpoint} onInput={(v) => setF({ endpoint: v })} /></Field>
            <Field label="Бакет"><TextIn name="store-bucket" value={store.bucket} onInput={(v) => setF({ bucket: v })} /></Field>
            <Field label="Префикс"><TextIn name="store-prefix" value={store.prefix} onInput={(v) => setF({ prefix: v })} /></Field>
            <Field label="Регион"><input name="store-region" readOnly value={store.region} /></Field>
            <Field label="Access key"><TextIn name="store-access" value={store.accessKey} onInput={(v) => setF({ accessKey: v })} /></Field>
            <Field label="Secret key"><TextIn name="store-secret" type="password" value={store.secretKey} onInput={(v) => setF({ secretKey: v })} /></Field>
            <Check name="store-presign" checked={store.presign} onChange={(v) => setF({ presign: v })} label="presigned-ссылки для получателя (без его ключей)" />
            <Field label="секунд (макс 604800 = 7 суток)"><TextIn name="store-presign-secs" value={store.presignSecs} onInput={(v) => setF({ presignSecs: digitsOnly(v) })} /></Field>
          </div>
        )}
        {store.kind === 'ipfs' && (
          <div class="form-grid">
            <Field label="Kubo API"><TextIn name="store-api" value={store.api} onInput={(v) => setF({ api: v })} /></Field>
            <Field label="Шлюз"><TextIn name="store-gateway" value={store.gateway} onInput={(v) => setF({ gateway: v })} /></Field>
            <Field label="Токен"><TextIn name="store-token" type="password" value={store.token} onInput={(v) => setF({ token: v })} /></Field>
            <Check name="store-pin" checked={store.pin} onChange={(v) => setF({ pin: v })} label="пиннить чанки" />
          </div>
        )}
        {store.kind === 'http' && (
          <div class="form-grid">
            <Field label="Адрес сервиса"><TextIn name="store-base" value={store.base} onInput={(v) => setF({ base: v })} /></Field>
            <Field label="Токен"><TextIn name="store-token" type="password" value={store.token} onInput={(v) => setF({ token: v })} /></Field>
          </div>
        )}
        <div class="row">
          <Btn s={s} k="blob-set" label="Сохранить хранилище" working="Сохраняю…"
            onClick={() => void s.run('blob-set', async () => {
              await invoke('blob_set', blobSetArgs(store));
              setF({ secretKey: '', token: '' });
              await loadBlob();
              return 'Хранилище сохранено';
            })} />
          <Btn s={s} k="blob-ensure" label="Создать папку/бакет" working="Создаю…"
            onClick={() => void s.run('blob-ensure', async () => await invoke<string>('blob_ensure', { password: '' }))} />
          <Btn s={s} k="upload" label="Загрузить чанки в хранилище" working="Загружаю…" disabled={files.length === 0}
            onClick={() => void s.run('upload', async () => {
              const r = await invoke<UploadReport>('files_upload', { password: '' });
              await loadReport().catch(() => {});
              onRefresh();
              return `Загружено чанков: ${r.uploaded} из ${r.chunks} (${r.bytes} Б) → ${r.store}`;
            })} />
        </div>
        <Msg s={s} k="blob-set" /><Msg s={s} k="blob-ensure" /><Msg s={s} k="upload" />
      </Card>
    </div>
  );
}
