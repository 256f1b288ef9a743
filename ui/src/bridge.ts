// The page's only road to the node: named commands over the program's bridge.
export interface TwBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __TW__?: TwBridge;
  }
}

export function hasBridge(): boolean {
  return typeof window.__TW__ === 'object' && window.__TW__ !== null;
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const tw = window.__TW__;
  if (!tw) return Promise.reject('мост к узлу недоступен: страница открыта вне программы');
  return (tw.invoke(cmd, args) as Promise<T>).catch((e) => {
    throw typeof e === 'string' ? systemText(e, commandLead(cmd)) : e;
  });
}

// A system error text without a Russian word gets a Russian lead that says what failed.
export function systemText(text: string, lead: string): string {
  return /[А-Яа-яЁё]/.test(text) ? text : `${lead}: ${text}`;
}

const LEADS: Record<string, string> = {
  grant_open: 'не удалось открыть резюме',
  profiles_sync: 'не удалось обновить индекс из релеев',
  relays_check: 'не удалось проверить релеи',
  pack_file_add: 'не удалось добавить файл',
  photo_set: 'не удалось задать фото',
  pack_file_export: 'не удалось выгрузить файл',
  files_upload: 'не удалось выгрузить чанки в хранилище',
  chat_send: 'сообщение не отправлено',
  chat_fetch: 'история чата не прочитана',
  request_send: 'заявка не отправлена',
  request_approve: 'грант не выдан',
  requests_fetch: 'заявки не прочитаны из релеев',
  grants_fetch: 'гранты не прочитаны из релеев',
};
const commandLead = (cmd: string) => LEADS[cmd] ?? `команда ${cmd} не выполнена`;

// A rejection as the text the screens show.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
