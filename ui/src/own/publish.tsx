// Publishing panel of the card screens: sign and publish, read back, merge, delete, pause,
// export and import of the cards bundle.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { publishSaid, readSaid } from '../reach';
import { useReveal } from '../reveal';
import { Btn, Card, Check, Field, Msg, TextIn, ruDateTime, useScreen } from './kit';
import type {
  BundleExportResult, BundleImportResult, CardDeleteResult, CardPauseResult, CardPublishResult, CardResumeResult, MergeReport,
  OwnCardFetchResult, PausedCards,
} from './types';

export type PanelSide = 'worker' | 'company';

export const POW_CHOICES: [string, string][] = [
  ['auto', 'авто — по требованию релея (первый раз без PoW)'],
  ['0', '0 бит — без майнинга'],
  ['12', '12 бит — Trusted'],
  ['16', '16 бит — активный ключ'],
  ['20', '20 бит — новый ключ (рекомендуется)'],
];

const SIDES: [string, string][] = [['worker', 'карточка соискателя'], ['company', 'карточка компании'], ['both', 'обе карточки']];
const SECTION_NAMES: Record<string, string> = { worker: 'соискатель', employer: 'компания' };

const powBits = (choice: string): number | null => (choice === 'auto' ? null : Number(choice));

export function PublishResult({ r }: { r: CardPublishResult }) {
  const ref = useReveal(r);
  // Signed, yet taken by no relay: said as a warning with each relay's answer.
  const said = publishSaid('Карточка не опубликована', r.summary, r.relays);
  return (
    <div ref={ref} class="result" data-result="publish" data-warn={said.warn ? '' : undefined}>
      <div>
        <span class="badge ok">подписано</span>{' '}
        <span class="badge">{r.pow.cached ? 'PoW из кэша' : `PoW ${r.pow.bits} бит`}</span>{' '}
        <span class="muted small">
          {r.pow.cached ? 'событие взято из кэша без майнинга' : `майнинг ${r.pow.miningMs} мс, попыток публикации: ${r.pow.attempts}`}
          {r.pow.detectedBits !== null ? ` · релей требовал ${r.pow.detectedBits} бит` : ''}
        </span>
      </div>
      <div class="small">{r.summary}</div>
      {said.warn && <div class="warn-msg" data-publish-warn>{said.text}</div>}
      <ul class="relay-lines">
        {r.relays.map((x) => (
          <li key={x.url} class={x.publishOk ? 'ok' : 'bad'}>
            <code>{x.url}</code> — {x.publishOk ? 'принято' : 'ошибка'} · {x.latencyMs} мс
            {x.readBackVerified ? ' · чтение обратно' : ''}
            {!x.publishOk && x.publishMessage ? <span class="muted small"> · {x.publishMessage}</span> : null}
          </li>
        ))}
      </ul>
    </div>
  );
}

function MergeView({ m }: { m: MergeReport }) {
  const ref = useReveal(m);
  return (
    <div ref={ref} class="result" data-result="merge">
      <div><span class={'badge' + (m.applied ? ' ok' : '')}>{m.applied ? 'слияние применено' : 'только проверка'}</span> {m.summary}</div>
      {m.takenFromRemote.length > 0 && <div class="small">Из опубликованной карточки: {m.takenFromRemote.join(', ')}</div>}
      {m.conflicts.length > 0 && (
        <div class="small">
          <div>Конфликты ({m.conflicts.length}) — изменено и здесь, и на другой машине; оставлено значение этого устройства:</div>
          <ul>
            {m.conflicts.map((c) => (
              <li key={c.card + c.field}><b>{c.field}</b>: здесь «{c.local}», опубликовано «{c.remote}»</li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

export function PublishPanel(props: { side: PanelSide; hasKey: boolean; onRefresh: () => void; onCardsChanged: () => void }) {
  const s = useScreen();
  const [pow, setPow] = useState('auto');
  const [paused, setPaused] = useState<PausedCards | null>(null);
  const [published, setPublished] = useState<CardPublishResult | null>(null);
  const [fetched, setFetched] = useState<OwnCardFetchResult | null>(null);
  const [merge, setMerge] = useState<MergeReport | null>(null);
  const [delSide, setDelSide] = useState<string>(props.side);
  const [delKind5, setDelKind5] = useState(true);
  const [confirm, setConfirm] = useState(false);
  const [deleted, setDeleted] = useState<CardDeleteResult | null>(null);
  const [pauseSide, setPauseSide] = useState<string>(props.side);
  const [pauseKind5, setPauseKind5] = useState(true);
  const [expPath, setExpPath] = useState('');
  const [expHint, setExpHint] = useState('');
  const [impPath, setImpPath] = useState('');
  const [impOverwrite, setImpOverwrite] = useState(false);
  const fetchedRef = useReveal(fetched);
  const deletedRef = useReveal(deleted);

  const loadPaused = async () => {
    try { setPaused(await invoke<PausedCards>('cards_paused')); } catch { setPaused(null); }
  };
  useEffect(() => {
    invoke<Record<string, string>>('settings_get')
      .then((m) => { const b = (m?.pow_bits ?? '').trim(); setPow(b === '' ? 'auto' : b); })
      .catch(() => {});
    void loadPaused();
  }, []);

  const choosePow = (v: string) => {
    setPow(v);
    void s.run('pow', async () => { await invoke('pow_bits_set', { bits: powBits(v) }); });
  };
  const choices = POW_CHOICES.some(([v]) => v === pow) ? POW_CHOICES : [...POW_CHOICES, [pow, `${pow} бит`] as [string, string]];

  return (
    <Card title="Публикация в релеи (kind 0)" cls="publish-panel">
      <div class="row">
        <Field label="Proof of work">
          <select name="pow" value={pow} disabled={s.busy !== null} onChange={(e) => choosePow((e.target as HTMLSelectElement).value)}>
            {choices.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
          </select>
        </Field>
      </div>
      <Msg s={s} k="pow" />
      <div class="row">
        <Btn s={s} k="publish" label="Подписать и опубликовать" working="Публикую…" disabled={!props.hasKey}
          title={props.hasKey ? undefined : 'Сначала создайте ключ'}
          onClick={() => void s.run('publish', async () => {
            setPublished(await invoke<CardPublishResult>('profile_publish', { password: '', powBits: powBits(pow), merge: null }));
            void loadPaused();
            props.onRefresh();
          })} />
        <Btn s={s} k="fetch" label="Проверить чтение" working="Читаю…"
          onClick={() => void s.run('fetch', async () => { setFetched(await invoke<OwnCardFetchResult>('profile_fetch')); })} />
      </div>
      <Msg s={s} k="publish" />
      {published && <PublishResult r={published} />}
      <Msg s={s} k="fetch" />
      {fetched && (
        <div ref={fetchedRef} class="result" data-result="fetch">
          <div class="small">{fetched.summary}</div>
          {(() => {
            const said = readSaid('Карточка не прочитана', fetched.summary, fetched.relaysTotal, fetched.unanswered);
            return said.warn && <div class="warn-msg" data-fetch-warn>{said.text}</div>;
          })()}
          {fetched.events.length === 0 ? <div class="muted">Событий не найдено.</div> : (
            <ul class="relay-lines">
              {fetched.events.map((e) => (
                <li key={e.id}>
                  <code>{e.id.slice(0, 16)}…</code> · {new Date(e.createdAt * 1000).toLocaleString('ru-RU')} · <code>{e.relay}</code> ·{' '}
                  {e.verified ? 'подпись верна' : 'подпись неверна'}{e.matchesLast ? ' · совпало с публикацией' : ''}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}

      <h4>Сверка с опубликованным</h4>
      <div class="row">
        <Btn s={s} k="merge-dry" label="Сверить с опубликованным" working="Сверяю…"
          onClick={() => void s.run('merge-dry', async () => { setMerge(await invoke<MergeReport>('cards_merge', { dryRun: true, preferRemote: false })); })} />
        <Btn s={s} k="merge" label="Слить поля" working="Сливаю…"
          onClick={() => void s.run('merge', async () => {
            const m = await invoke<MergeReport>('cards_merge', { dryRun: false, preferRemote: false });
            setMerge(m);
            if (m.applied) { props.onRefresh(); props.onCardsChanged(); }
          })} />
      </div>
      <Msg s={s} k="merge-dry" />
      <Msg s={s} k="merge" />
      {merge && <MergeView m={merge} />}

      <h4>Пауза</h4>
      {paused && paused.sides.length > 0 && (
        <div class="banner-warn" data-banner="paused">
          Сейчас на паузе: {paused.sides.map((x) => SECTION_NAMES[x] ?? x).join(', ')} · с {ruDateTime(paused.pausedAt)}
        </div>
      )}
      <div class="row">
        <Field label="Сторона">
          <select name="pause-side" value={pauseSide} onChange={(e) => setPauseSide((e.target as HTMLSelectElement).value)}>
            {SIDES.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
          </select>
        </Field>
        <Check name="pause-kind5" checked={pauseKind5} onChange={setPauseKind5} label="NIP-09 (kind 5)" />
      </div>
      <div class="row">
        <Btn s={s} k="pause" label="Поставить на паузу" working="Снимаю с публикации…"
          onClick={() => void s.run('pause', async () => {
            const r = await invoke<CardPauseResult>('cards_pause', { side: pauseSide, kind5: pauseKind5, reason: '' });
            await loadPaused();
            props.onRefresh();
            // Paused here, yet the relays still show the card when none took the replacement.
            return { text: r.summary, warn: r.replacementPublished === 0 };
          })} />
        <Btn s={s} k="resume" label="Вернуть в поиск" working="Публикую…" disabled={!paused || paused.sides.length === 0}
          onClick={() => void s.run('resume', async () => {
            const r = await invoke<CardResumeResult>('cards_resume', { side: pauseSide });
            await loadPaused();
            props.onRefresh();
            return { text: r.summary, warn: r.published === 0 };
          })} />
      </div>
      <Msg s={s} k="pause" />
      <Msg s={s} k="resume" />

      <h4>Удаление</h4>
      <div class="row">
        <Field label="Что удаляем">
          <select name="delete-side" value={delSide} onChange={(e) => setDelSide((e.target as HTMLSelectElement).value)}>
            {SIDES.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
          </select>
        </Field>
        <Check name="delete-kind5" checked={delKind5} onChange={setDelKind5} label="NIP-09 (kind 5)" />
      </div>
      {!confirm ? (
        <Btn s={s} k="delete" label="Удалить карточку" working="Удаляю…" cls="danger" onClick={() => setConfirm(true)} />
      ) : (
        <div class="row confirm">
          <Btn s={s} k="delete" label="Да, удалить" working="Удаляю…" cls="danger"
            onClick={() => void s.run('delete', async () => {
              setConfirm(false);
              setDeleted(await invoke<CardDeleteResult>('cards_delete', { side: delSide, kind5: delKind5, reason: '' }));
              props.onRefresh();
              props.onCardsChanged();
            })} />
          <button disabled={s.busy !== null} onClick={() => setConfirm(false)}>Отмена</button>
        </div>
      )}
      <Msg s={s} k="delete" />
      {deleted && (
        <div ref={deletedRef} class="result" data-result="delete">
          <div><span class={'badge' + (deleted.replacementPublished > 0 ? ' ok' : ' bad')}>
            {deleted.replacementPublished > 0 ? 'замена опубликована' : 'релеи не приняли'}</span> {deleted.summary}</div>
          {deleted.replacementEventId && <div class="small">Заменяющее событие: <code>{deleted.replacementEventId}</code></div>}
          {deleted.kind5EventId && <div class="small">NIP-09: запрос на удаление отправлен, принято релеев: {deleted.kind5Published}</div>}
          {deleted.replacementError && <div class="error small">{deleted.replacementError}</div>}
          {deleted.kind5Error && <div class="error small">{deleted.kind5Error}</div>}
        </div>
      )}

      <h4>Экспорт и импорт</h4>
      <div class="row">
        <Field label="Куда сохранить (пусто — в каталог данных)"><TextIn name="export-path" value={expPath} onInput={setExpPath} /></Field>
        <Field label="Пометка в файле (необязательно)"><TextIn name="export-hint" value={expHint} onInput={setExpHint} /></Field>
      </div>
      <Btn s={s} k="export" label="Экспортировать в файл" working="Шифрую…"
        onClick={() => void s.run('export', async () => {
          const r = await invoke<BundleExportResult>('cards_export', { path: expPath, hint: expHint });
          return `файл записан: ${r.summary}`;
        })} />
      <Msg s={s} k="export" />
      <div class="row">
        <Field label="Импорт из файла"><TextIn name="import-path" value={impPath} onInput={setImpPath} /></Field>
        <Check name="import-overwrite" checked={impOverwrite} onChange={setImpOverwrite} label="перезаписать уже заполненные карточки" />
      </div>
      <Btn s={s} k="import" label="Импортировать из файла" working="Импортирую…" disabled={impPath.trim() === ''}
        onClick={() => void s.run('import', async () => {
          const r = await invoke<BundleImportResult>('cards_import', { path: impPath, overwrite: impOverwrite });
          const any = r.workerImported || r.companyImported;
          if (any) { props.onRefresh(); props.onCardsChanged(); }
          return `${any ? 'импортировано' : 'нечего импортировать'}: ${r.summary}`;
        })} />
      <Msg s={s} k="import" />
    </Card>
  );
}
