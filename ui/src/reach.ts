// Whether an action reached any relay. None reached is a warning with its reason, never a success.
const NO_ANSWER = 'нет сети или релеи недоступны';

// «Проверить связь»: null when a relay is online.
export function checkWarning(relays: { status: string }[]): string | null {
  const online = relays.filter((r) => r.status === 'online').length;
  if (online > 0) return null;
  if (relays.length === 0) return 'Релеев нет — проверять нечего. Добавьте хотя бы один с правом записи.';
  return `Проверено релеев: ${relays.length}, онлайн: 0. Ни один релей не ответил: ${NO_ANSWER}. `
    + 'Пока связи нет, карточка не публикуется и заявки не читаются.';
}

// A directory sync: null when a relay answered.
export function syncWarning(relays: { error: string | null }[]): string | null {
  const ok = relays.filter((r) => !r.error).length;
  if (ok > 0) return null;
  if (relays.length === 0) return 'Не синхронизировано: нет релеев с чтением.';
  return `Не синхронизировано: ни один релей не ответил (релеев: 0 из ${relays.length}) — ${NO_ANSWER}. `
    + 'Поиск идёт по прежнему индексу.';
}
