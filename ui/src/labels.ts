// Russian labels for the identifiers that the node stores and exchanges; the values stay as they are.
export const SECTIONS: [string, string][] = [
  ['summary', 'О себе и контакты'],
  ['experience', 'Опыт работы'],
  ['education', 'Образование'],
  ['projects', 'Проекты'],
  ['files', 'Файлы'],
];

const RELAY_STATUS: Record<string, string> = {
  unknown: 'не проверен', online: 'онлайн', offline: 'недоступен', error: 'ошибка',
};
// A relay's state in the watcher's live connection.
const LIVE_STATE: Record<string, string> = {
  connecting: 'подключается…', auth: 'подключается…', 'auth-ok': 'подключается…', online: 'онлайн', error: 'ошибка',
  stopped: 'остановлен',
};
const ORDER_STATUS: Record<string, string> = {
  draft: 'черновик', published: 'опубликован', accepted: 'принят', funded: 'оплачен в эскроу',
  in_progress: 'в работе', delivered: 'сдан заказчику', completed: 'завершён', disputed: 'спор', cancelled: 'отменён',
};
const TRUST_KIND: Record<string, string> = {
  order_completed: 'заказ завершён', rating: 'оценка', verification: 'подтверждение', stake: 'залог',
  dispute_lost: 'проигранный спор',
};
const TRUST_LEVEL: Record<string, string> = {
  Newcomer: 'новичок', Basic: 'базовый', Trusted: 'надёжный', Pro: 'профи', Elite: 'элита',
};
const SUBJECT: Record<string, string> = { me: 'я' };
const SECTION = new Map(SECTIONS);

// A value without a label is shown as it came.
const from = (map: Record<string, string>) => (v: string | null | undefined) =>
  (v != null && Object.prototype.hasOwnProperty.call(map, v) ? map[v] : (v ?? ''));

export const relayStatus = from(RELAY_STATUS);
export const liveState = from(LIVE_STATE);
export const orderStatus = from(ORDER_STATUS);
export const trustKind = from(TRUST_KIND);
export const trustLevel = from(TRUST_LEVEL);
export const trustSubject = from(SUBJECT);
export const sectionLabel = (id: string) => SECTION.get(id) ?? id;
export const sectionList = (ids: readonly string[]) => ids.map(sectionLabel).join(', ');

// The body "Разделы: <ids>" of a request or grant event, with the section titles in place of the ids.
export function eventBody(kind: string, body: string): string {
  if (kind !== 'request' && kind !== 'grant') return body;
  const m = /^Разделы: (.+)$/s.exec(body);
  return m ? `Разделы: ${m[1].split(', ').map(sectionLabel).join(', ')}` : body;
}
