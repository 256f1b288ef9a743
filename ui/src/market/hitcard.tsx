// One card of the directory: picture or monogram, badges, location line and qualifications.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { Icon } from '../icons';
import { QUAL_TYPES, cut, shortKey, unixDate } from './common';
import type { QualificationView, SearchHit } from './records';

// First letters of the first two words (else the first two characters of one word), upper case.
export function monogram(hit: Pick<SearchHit, 'headline' | 'roles' | 'npub'>): string {
  const src = hit.headline?.trim() || hit.roles?.find((r) => r.trim())?.trim() || hit.npub || '';
  const words = src.split(/\s+/).filter(Boolean);
  if (words.length >= 2) return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
  return Array.from(words[0] ?? '').slice(0, 2).join('').toUpperCase();
}

const isWeb = (ref: string) => ref.startsWith('http://') || ref.startsWith('https://');

export function Picture({ hit }: { hit: SearchHit }) {
  const ref = hit.pictureRef ?? '';
  const [src, setSrc] = useState<string | null>(ref && isWeb(ref) ? ref : null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!ref || isWeb(ref)) return;
    let live = true;
    invoke<string | null>('card_picture', { pubkey: hit.pubkey })
      .then((d) => { if (live && typeof d === 'string' && d) setSrc(d); })
      .catch(() => {});
    return () => { live = false; };
  }, [hit.pubkey, ref]);
  if (src && !failed) return <img class="mk-pic" src={src} alt="" onError={() => setFailed(true)} />;
  return <span class="mk-pic mk-mono">{monogram(hit)}</span>;
}

export function QualChips({ quals }: { quals: QualificationView[] }) {
  if (!quals.length) return null;
  return (
    <div class="mk-quals">
      {quals.map((q) => (
        <span class="mk-chip" key={q.eventId}>
          <span><Icon ch="🎓" /> {q.title}</span>
          <span class="muted"> · {q.issuerName || q.issuerDomain || cut(q.issuer)}</span>
          <span class="muted"> · {QUAL_TYPES[q.qtype] ?? q.qtype}</span>
          <span> · {q.expired ? 'срок истёк' : q.validUntil > 0 ? `до ${unixDate(q.validUntil)}` : 'бессрочно'}</span>
          {q.trusted && <span class="mk-badge ok"> доверенный</span>}
        </span>
      ))}
    </div>
  );
}

export function placeLine(hit: SearchHit): string {
  return [hit.location || 'локация не указана', hit.remote ? 'удалённо' : 'офис/гибрид', hit.salary].filter(Boolean).join(' · ');
}

export function HitCard({ hit, onOpen, children }: { hit: SearchHit; onOpen?: () => void; children?: ComponentChildren }) {
  const restricted = hit.moderation.some((m) => m.action !== 'clear');
  return (
    <div class="mk-hit" data-pubkey={hit.pubkey} onClick={onOpen} role={onOpen ? 'button' : undefined}>
      <Picture hit={hit} />
      <div class="mk-hit-body">
        <div class="mk-hit-head">
          <b class="mk-headline">{hit.headline || '(без заголовка)'}</b>
          {hit.matchMode === 'partial' && <span class="mk-badge">частичное совпадение</span>}
          {restricted && <span class="mk-badge warn">ограничен релеем</span>}
          {hit.verified && <span class="mk-badge ok">подпись ок</span>}
          {hit.ratingCount > 0
            ? <span class="mk-badge">★ {Number(hit.rating ?? 0).toFixed(1)} ({hit.ratingCount})</span>
            : hit.newcomer && <span class="mk-badge">новичок</span>}
        </div>
        <div class="muted mk-place">{placeLine(hit)}</div>
        <div class="muted small mk-key" title={hit.npub || hit.pubkey}>ключ {shortKey(hit.npub, hit.pubkey)}</div>
        <QualChips quals={hit.qualifications} />
      </div>
      {children}
    </div>
  );
}
