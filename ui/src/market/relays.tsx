// The relay list: add, check, read/write switches, lane and removal.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { Btn, Card, Msg, type ScreenProps, listOr, onText, useAction } from './common';
import type { RelayView, WatchRelayStatus } from './records';
import { liveState, relayStatus } from '../labels';
import { useReveal } from '../reveal';
import { checkWarning } from '../reach';

const LANES: [string, string][] = [['public', 'публичный слой'], ['private', 'приватный (gift wrap)']];

export function RelaysScreen({ refresh, live }: ScreenProps) {
  const act = useAction();
  const [relays, setRelays] = useState<RelayView[]>([]);
  const [url, setUrl] = useState('');
  const [lane, setLane] = useState('public');
  const [confirm, setConfirm] = useState<number | null>(null);
  // The row an addition produced: marked and brought into view.
  const [fresh, setFresh] = useState<number | null>(null);
  const freshRef = useReveal<HTMLTableRowElement>(fresh);
  useEffect(() => { void listOr<RelayView>('relays_list').then(setRelays); }, []);

  // Every relay command answers the whole list, which replaces the table.
  const call = (at: string, cmd: string, args: Record<string, unknown>, after?: (list: RelayView[]) => string | void) =>
    act.run(at, async () => {
      let list: RelayView[];
      try {
        list = await invoke<RelayView[]>(cmd, args);
        setRelays(list);
      } catch (e) {
        setRelays((l) => [...l]);  // puts a switch the user flipped back
        throw e;
      }
      return after?.(list);
    });
  const add = () => {
    const known = new Set(relays.map((r) => r.id));
    const address = url.trim();
    const laneLabel = lane === 'private' ? 'приватный, gift wrap' : LANES.find(([id]) => id === lane)?.[1] ?? lane;
    return call('add', 'relay_add', { url: address, lane }, (list) => {
      setUrl('');
      // Named as the node lists it: a password typed in the address stays hidden.
      const added = list.find((r) => !known.has(r.id));
      setFresh(added?.id ?? null);
      void refresh();
      return `Релей добавлен: ${added?.url ?? ''} (${laneLabel})`;
    });
  };

  return (
    <div class="mk-screen mk-relays">
      <Card title="Добавить релей">
        <div class="mk-row">
          <input class="mk-grow" placeholder="wss://relay.example" value={url} onInput={onText(setUrl)}
            onKeyDown={(e) => { if (e.key === 'Enter') void add(); }} />
          <select class="mk-lane" value={lane} onChange={(e) => setLane((e.target as HTMLSelectElement).value)}>
            {LANES.map(([id, label]) => <option key={id} value={id}>{label}</option>)}
          </select>
          <Btn act={act} at="add" label="Добавить" busyLabel="Добавляю…" onClick={() => void add()} />
        </div>
        <Msg act={act} at="add" />
      </Card>
      <Card>
        <div class="mk-row">
          <Btn act={act} at="check" label="Проверить доступность" busyLabel="Проверяю…" onClick={() => void call('check', 'relays_check', {}, (list) => {
              const warn = checkWarning(list);
              if (warn) act.warn('check', warn);
            })} />
        </div>
        <Msg act={act} at={['check', 'row']} />
        {relays.length === 0 ? <div class="muted mk-empty">Список пуст</div> : (
          <div class="mk-relay-list">
          <table class="mk-table">
            <thead><tr><th>Адрес</th><th>Статус</th><th>Задержка</th><th>Чтение / запись</th><th>Слой</th></tr></thead>
            <tbody>
              {relays.map((r) => [
                <tr key={r.id} data-id={r.id} class={r.id === fresh ? 'mk-fresh' : undefined}
                  ref={r.id === fresh ? freshRef : undefined}>
                  <td><RelayAddress url={r.url} /></td>
                  <RelayState status={r.status} live={live?.running ? live.relays.find((w) => w.url === r.url) : undefined} />
                  <td>{r.latencyMs === null ? '—' : `${r.latencyMs} мс`}</td>
                  <td class="mk-rw">
                    <input type="checkbox" data-field="read" title="чтение" aria-label="чтение" checked={r.read} disabled={act.busy !== null}
                      onChange={() => void call('row', 'relay_toggle', { id: r.id, field: 'read' })} />
                    <input type="checkbox" data-field="write" title="запись" aria-label="запись" checked={r.write} disabled={act.busy !== null}
                      onChange={() => void call('row', 'relay_toggle', { id: r.id, field: 'write' })} />
                  </td>
                  {/* The lane and «удалить» share a cell: they stack when the window is narrow. */}
                  <td>
                    <div class="mk-actions">
                      <select class="mk-lane" value={r.lane} disabled={act.busy !== null}
                        onChange={(e) => void call('row', 'relay_set_lane', { id: r.id, lane: (e.target as HTMLSelectElement).value }, () => { void refresh(); })}>
                        {LANES.map(([id, label]) => <option key={id} value={id}>{label}</option>)}
                      </select>
                      <button disabled={act.busy !== null || confirm === r.id} onClick={() => setConfirm(r.id)}>удалить</button>
                    </div>
                  </td>
                </tr>,
                // The question takes a row of its own, so that the table keeps its columns.
                confirm === r.id && (
                  <tr key={`confirm-${r.id}`} class="mk-confirm" data-confirm={r.id}>
                    <td colSpan={5}>
                      <div class="mk-row">
                        <span class="warn small mk-grow">Удалить релей? {r.url}</span>
                        <Btn act={act} at="row" label="Да, удалить" busyLabel="удаляю…" class="danger"
                          onClick={() => { setConfirm(null); void call('row', 'relay_remove', { id: r.id }, () => { void refresh(); }); }} />
                        <button disabled={act.busy !== null} onClick={() => setConfirm(null)}>Отмена</button>
                      </div>
                    </td>
                  </tr>
                ),
              ])}
            </tbody>
          </table>
          </div>
        )}
      </Card>
    </div>
  );
}

// An address breaks after a dot of its host or after the host; inside a name only when that name
// alone is wider than the column.
function RelayAddress({ url }: { url: string }) {
  const m = /^([a-z][a-z0-9+.-]*:\/\/[^/?#]*)(.*)$/i.exec(url);
  if (!m) return <span class="mk-relay-path">{url}</span>;
  const parts = m[1].split(/(?<=\.)/);
  return (
    <>
      {parts.map((p, i) => <>{i > 0 && <wbr />}<span class="mk-relay-host">{p}</span></>)}
      {m[2] && <><wbr /><span class="mk-relay-path">{m[2]}</span></>}
    </>
  );
}

// A relay the watcher follows shows its live state (the one the header and the chat count); any
// other shows the last check.
function RelayState({ status, live }: { status: string; live?: WatchRelayStatus }) {
  if (!live) return <td data-status={status}>{relayStatus(status)}</td>;
  return (
    <td data-status={status} data-live={live.state} title={live.message || undefined}>
      приём: {liveState(live.state)}
    </td>
  );
}
