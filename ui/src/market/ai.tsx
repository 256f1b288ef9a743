// The AI assistant: settings, card improvements, vacancy analysis, card search and free questions.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { Btn, Card, Msg, type ScreenProps, onText, useAction } from './common';
import { HitCard } from './hitcard';
import type { AiConfigView, AiJobResult, AiProfileResult, AiReply, AiSearchResult, ProfileView } from './records';

const MODELS = ['openai/gpt-4o-mini', 'anthropic/claude-3.5-haiku', 'google/gemini-2.0-flash-001', 'deepseek/deepseek-chat', 'qwen/qwen-2.5-72b-instruct'];
const orNull = (v: string) => (v.trim() === '' ? null : v);

function Meta({ model, tokens, ms }: { model: string; tokens: number; ms: number }) {
  return <div class="muted small mk-ai-meta">модель {model} · токенов {tokens} · {ms} мс</div>;
}

const List = ({ title, items }: { title: string; items: string[] }) =>
  items.length ? <div><span class="muted">{title}:</span> {items.join(', ')}</div> : null;

// The card with each suggested text taken where it is not empty.
export function applySuggestion(card: ProfileView | null, s: AiProfileResult) {
  const base = {
    headline: card?.headline ?? '', about: card?.about ?? '', roles: card?.roles ?? '', skills: card?.skills ?? '',
    location: card?.location ?? '', remote: card ? card.remote : true, salary: card?.salary ?? '',
    experienceYears: card?.experienceYears ?? 0, education: card?.education ?? '', employment: card?.employment ?? '',
    schedule: card?.schedule ?? '', relocation: card?.relocation ?? false, languages: card?.languages ?? '', extras: card?.extras ?? '',
  };
  const pick = (v: string, old: string) => (v.trim() ? v : old);
  return {
    ...base,
    headline: pick(s.headline, base.headline),
    about: pick(s.about, base.about),
    roles: pick(s.roles.join(', '), base.roles),
    skills: pick(s.skills.join(', '), base.skills),
    salary: pick(s.salary, base.salary),
    location: pick(s.location, base.location),
  };
}

export function AiScreen({ refresh }: ScreenProps) {
  const act = useAction();
  const [cfg, setCfg] = useState<AiConfigView | null>(null);
  const [key, setKey] = useState('');
  const [model, setModel] = useState('');
  const [baseUrl, setBaseUrl] = useState('');
  const [proxy, setProxy] = useState('');
  const [improve, setImprove] = useState<AiProfileResult | null>(null);
  const [vacancy, setVacancy] = useState('');
  const [job, setJob] = useState<AiJobResult | null>(null);
  const [query, setQuery] = useState('');
  const [found, setFound] = useState<AiSearchResult | null>(null);
  const [prompt, setPrompt] = useState('');
  const [answer, setAnswer] = useState<AiReply | null>(null);

  const show = (c: AiConfigView) => {
    setCfg(c);
    setModel(c.model);
    setBaseUrl(c.baseUrl);
    setProxy(c.proxy);
  };
  useEffect(() => { invoke<AiConfigView>('ai_config_get').then(show).catch(() => {}); }, []);

  const save = () => act.run('save', async () => {
    show(await invoke<AiConfigView>('ai_config_set', { apiKey: orNull(key), model: orNull(model), baseUrl: orNull(baseUrl), proxy }));
    setKey('');
    return 'сохранено';
  });
  const noKey = !cfg?.hasKey;

  const apply = () => act.run('apply', async () => {
    if (!improve) return;
    const card = await invoke<ProfileView | null>('profile_get');
    await invoke('profile_save', { input: applySuggestion(card, improve) });
    void refresh();
    return 'применено к карточке';
  });

  return (
    <div class="mk-screen mk-ai">
      <Card title="Настройки" class="mk-ai-config">
        <div>Ключ API: {cfg ? (cfg.hasKey ? `сохранён (${cfg.keyHint})` : 'не задан') : '—'}</div>
        <label class="mk-field"><span class="muted small">Ключ API</span>
          <input type="password" placeholder={cfg?.hasKey ? 'оставьте пустым, чтобы не менять' : 'sk-or-v1-…'} value={key} onInput={onText(setKey)} /></label>
        <label class="mk-field"><span class="muted small">Модель</span>
          <input list="mk-ai-models" placeholder="модель" value={model} onInput={onText(setModel)} /></label>
        <datalist id="mk-ai-models">{MODELS.map((m) => <option key={m} value={m} />)}</datalist>
        <label class="mk-field"><span class="muted small">Адрес API (base URL)</span>
          <input placeholder="https://openrouter.ai/api/v1" value={baseUrl} onInput={onText(setBaseUrl)} /></label>
        <label class="mk-field"><span class="muted small">Прокси (необязательно)</span>
          <input placeholder="прокси, например http://127.0.0.1:3128" value={proxy} onInput={onText(setProxy)} /></label>
        <Btn act={act} at="save" label="Сохранить" busyLabel="Сохраняю…" onClick={() => void save()} />
        <Msg act={act} at="save" />
      </Card>

      <Card title="Карточка" class="mk-ai-improve">
        <div class="mk-row">
          <Btn act={act} at="improve" label="Предложить улучшения" busyLabel="Спрашиваю модель…" disabled={noKey}
            onClick={() => void act.run('improve', async () => { setImprove(await invoke<AiProfileResult>('ai_improve_profile')); })} />
          <Btn act={act} at="apply" label="Применить к карточке" busyLabel="Сохраняю…" disabled={noKey || !improve} onClick={() => void apply()} />
        </div>
        <Msg act={act} at={['improve', 'apply']} />
        {improve && (
          <div class="mk-ai-result">
            {improve.headline && <div><b>{improve.headline}</b></div>}
            {improve.about && <div class="mk-text">{improve.about}</div>}
            <List title="роли" items={improve.roles} />
            <List title="навыки" items={improve.skills} />
            {improve.salary && <div><span class="muted">зарплата:</span> {improve.salary}</div>}
            {improve.location && <div><span class="muted">локация:</span> {improve.location}</div>}
            {improve.tips.length > 0 && <ul>{improve.tips.map((t, i) => <li key={i}>{t}</li>)}</ul>}
            <Meta model={improve.model} tokens={improve.totalTokens} ms={improve.elapsedMs} />
          </div>
        )}
      </Card>

      <Card title="Вакансия" class="mk-ai-job">
        <textarea placeholder="текст вакансии" value={vacancy} onInput={onText(setVacancy)} />
        <Btn act={act} at="job" label="Сравнить с моей карточкой" busyLabel="Спрашиваю модель…" disabled={noKey}
          onClick={() => void act.run('job', async () => { setJob(await invoke<AiJobResult>('ai_analyze_job', { vacancy })); })} />
        <Msg act={act} at="job" />
        {job && (
          <div class="mk-ai-result">
            <div><b>совпадение: {job.matchPercent}%</b></div>
            {job.summary && <div>{job.summary}</div>}
            <List title="совпадает" items={job.mustHave} />
            <List title="не хватает" items={job.gaps} />
            {job.coverLetter && <div class="mk-text">{job.coverLetter}</div>}
            <Meta model={job.model} tokens={job.totalTokens} ms={job.elapsedMs} />
          </div>
        )}
      </Card>

      <Card title="Подбор" class="mk-ai-search">
        <div class="mk-row">
          <input class="mk-grow" placeholder="кого ищем" value={query} onInput={onText(setQuery)} />
          <Btn act={act} at="search" label="Подобрать" busyLabel="Спрашиваю модель…" disabled={noKey}
            onClick={() => void act.run('search', async () => { setFound(await invoke<AiSearchResult>('ai_search_cards', { query })); })} />
        </div>
        <Msg act={act} at="search" />
        {found && (
          <div class="mk-ai-result">
            <div>запрос: <b>{found.planQuery}</b>{found.planRemoteOnly ? ' · только удалёнка' : ''}{found.planLocation ? ` · ${found.planLocation}` : ''}</div>
            {found.explain && <div class="muted">{found.explain}</div>}
            {found.hits.slice(0, 8).map((h) => <HitCard key={h.pubkey} hit={h} />)}
            <Meta model={found.reply.model} tokens={found.reply.totalTokens} ms={found.reply.elapsedMs} />
          </div>
        )}
      </Card>

      <Card title="Вопрос" class="mk-ai-chat">
        <textarea placeholder="спросите что угодно о поиске работы" value={prompt} onInput={onText(setPrompt)} />
        <Btn act={act} at="chat" label="Спросить" busyLabel="Спрашиваю модель…" disabled={noKey}
          onClick={() => void act.run('chat', async () => { setAnswer(await invoke<AiReply>('ai_chat', { prompt })); })} />
        <Msg act={act} at="chat" />
        {answer && (
          <div class="mk-ai-result">
            <div class="mk-text">{answer.content}</div>
            <Meta model={answer.model} tokens={answer.totalTokens} ms={answer.elapsedMs} />
          </div>
        )}
      </Card>
    </div>
  );
}


