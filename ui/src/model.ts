// Roles, views and navigation of the frame.
export type Role = 'worker' | 'employer' | 'both';
export type Side = 'worker' | 'employer';
export type View =
  | 'overview' | 'search' | 'profile' | 'company' | 'pack' | 'chat' | 'inbox'
  | 'requests' | 'resumes' | 'orders' | 'trust' | 'relays' | 'ai' | 'settings';

export interface RoleInfo { label: string; icon: string; title: string; tagline: string }

export const ROLES: Record<Role, RoleInfo> = {
  worker: { label: 'работник', icon: '👤', title: 'Я ищу работу', tagline: 'карточка, документы и заявки работодателей' },
  employer: { label: 'работодатель', icon: '🏢', title: 'Я ищу исполнителей', tagline: 'поиск кандидатов, заявки на доступ и резюме' },
  both: { label: 'две стороны', icon: '⇄', title: 'И ищу, и нанимаю', tagline: 'оба набора экранов в одном узле' },
};

export const VIEW_ICONS: Record<View, string> = {
  overview: '◈', search: '🔎', profile: '👤', company: '🏢', pack: '🗂', chat: '💬', inbox: '✉️',
  requests: '📤', resumes: '📄', orders: '🧾', trust: '★', relays: '🛰', ai: '✨', settings: '⚙',
};

export interface NavGroup { title: string; items: [View, string][] }

export const NAV: Record<Role, NavGroup[]> = {
  worker: [
    { title: 'Мой поиск работы', items: [['overview', 'Рабочий стол'], ['profile', 'Моя карточка'], ['pack', 'Документы'], ['inbox', 'Заявки']] },
    { title: 'Сделки', items: [['chat', 'Чат'], ['orders', 'Мои работы'], ['trust', 'Доверие']] },
    { title: 'Инструменты', items: [['search', 'Рынок'], ['relays', 'Релеи'], ['ai', 'ИИ'], ['settings', 'Настройки']] },
  ],
  employer: [
    { title: 'Найм', items: [['overview', 'Рабочий стол'], ['search', 'Поиск исполнителей'], ['requests', 'Мои заявки'], ['resumes', 'Резюме']] },
    { title: 'Сделки', items: [['chat', 'Чат'], ['orders', 'Мои заказы'], ['trust', 'Доверие']] },
    { title: 'Инструменты', items: [['company', 'Карточка компании'], ['pack', 'Материалы'], ['relays', 'Релеи'], ['ai', 'ИИ'], ['settings', 'Настройки']] },
  ],
  both: [
    { title: 'Обзор', items: [['overview', 'Рабочий стол']] },
    { title: 'Поиск работы', items: [['profile', 'Моя карточка'], ['pack', 'Документы'], ['inbox', 'Заявки'], ['company', 'Карточка компании']] },
    { title: 'Найм', items: [['search', 'Поиск и рынок'], ['requests', 'Мои заявки'], ['resumes', 'Резюме']] },
    { title: 'Сделки и инструменты', items: [['chat', 'Чат'], ['orders', 'Заказы'], ['trust', 'Доверие'], ['relays', 'Релеи'], ['ai', 'ИИ'], ['settings', 'Настройки']] },
  ],
};

export function roleViews(role: Role): View[] {
  return NAV[role].flatMap((g) => g.items.map(([v]) => v));
}

type Title = [string, string];
type Override = { title?: string; subtitle: string };

const COMMON: Record<View, Title> = {
  overview: ['Рабочий стол', 'состояние личного узла'],
  search: ['Поиск', 'карточки и квалификации из релеев — локальный индекс'],
  profile: ['Профиль', 'публичная карточка для поиска'],
  company: ['Карточка компании', 'отдельная карточка работодателя'],
  pack: ['Приватный пакет', 'шифрованные документы и CV'],
  chat: ['Чат', 'внутренняя зашифрованная почта (NIP-59)'],
  inbox: ['Входящие', 'заявки и гранты доступа'],
  requests: ['Мои заявки', 'запрошенный доступ к резюме кандидатов'],
  resumes: ['Резюме', 'данные, открытые кандидатами по гранту'],
  orders: ['Заказы', 'разовые работы: цена, эскроу, статусы'],
  trust: ['Доверие', 'автоматический trust score из событий'],
  relays: ['Релеи', 'независимые узлы публикации'],
  ai: ['ИИ', 'OpenRouter: карточка, вакансии, подбор'],
  settings: ['Настройки', 'режим работы, узел, данные, сессия'],
};

const WORKER_INBOX: Override = { title: 'Заявки работодателей', subtitle: 'кто просит доступ и что именно' };

const BY_ROLE: Record<Role, Partial<Record<View, Override>>> = {
  worker: {
    overview: { subtitle: 'поиск работы: состояние узла и следующие шаги' },
    search: { title: 'Рынок', subtitle: 'карточки коллег рядом — ориентир для своей карточки' },
    profile: { title: 'Моя карточка', subtitle: 'карточка соискателя: публичный слой для работодателей' },
    company: { subtitle: 'если вы ещё и нанимаете — заполните отдельную карточку' },
    pack: { title: 'Документы', subtitle: 'резюме, файлы и проверяемые документы' },
    inbox: WORKER_INBOX,
    orders: { title: 'Мои работы', subtitle: 'разовые заказы в роли исполнителя' },
    trust: { title: 'Моё доверие', subtitle: 'репутация, которую видят работодатели' },
  },
  employer: {
    overview: { subtitle: 'найм: воронка, заявки и резюме' },
    search: { title: 'Поиск исполнителей', subtitle: 'карточки кандидатов из локального индекса' },
    company: { subtitle: 'кандидат видит её, когда решает одобрить доступ' },
    pack: { title: 'Материалы', subtitle: 'документы, которые вы открываете по гранту' },
    requests: { subtitle: 'запрошенный доступ: кто ответил и что открыто' },
    orders: { title: 'Мои заказы', subtitle: 'разовые работы в роли заказчика' },
    trust: { title: 'Репутация контрагентов', subtitle: 'trust score кандидатов из событий' },
  },
  both: {
    overview: { subtitle: 'две стороны: поиск работы и найм' },
    search: { title: 'Поиск и рынок', subtitle: 'кандидаты для найма и карточки коллег рядом' },
    profile: { title: 'Моя карточка', subtitle: 'карточка соискателя — отдельная от карточки компании' },
    company: { subtitle: 'своя форма: отрасли, направления, города, бюджет' },
    pack: { title: 'Документы', subtitle: 'резюме и файлы для грантов' },
    inbox: WORKER_INBOX,
    orders: { subtitle: 'разовые работы в обеих ролях' },
  },
};

export function viewTitle(view: View, role: Role): Title {
  const [t, s] = COMMON[view];
  const o = BY_ROLE[role][view];
  return o ? [o.title ?? t, o.subtitle] : [t, s];
}

export function parseRole(r: string | null | undefined): Role {
  return r === 'employer' || r === 'both' ? r : 'worker';
}

// The notification switch an event kind needs; null = never notified.
export function notifyKey(kind: string): 'chat' | 'requests' | 'quals' | null {
  if (kind === 'chat') return 'chat';
  if (kind === 'request' || kind === 'grant') return 'requests';
  if (kind === 'qualification') return 'quals';
  return null;
}

// The view that shows an event of this kind in this role; the overview when the role has none.
export function viewOfKind(kind: string, role: Role): View {
  const v: View = kind === 'chat' ? 'chat' : kind === 'request' ? 'inbox' : kind === 'grant' ? 'resumes' : 'overview';
  return roleViews(role).includes(v) ? v : 'overview';
}

// The screen that shows an inbox row: received grants on "resumes", everything else on "inbox".
export const viewOfInboxRow = (r: { id: string; kind: string }): View =>
  (r.kind === 'grant' || r.id.startsWith('grant:') ? 'resumes' : 'inbox');
