// Icons drawn as inline SVG, so that they show without a colour-emoji font. The character they
// stand for stays in the page as visually hidden text: it is the icon's text and accessible name.
import type { ComponentChildren } from 'preact';

// Stroked outlines on a 24 × 24 grid; "fill" marks the solid ones.
const PATHS: Record<string, { d: string; fill?: boolean }> = {
  '◈': { d: 'M12 2.5 21.5 12 12 21.5 2.5 12Z M12 8 16 12 12 16 8 12Z' },
  '🔎': { d: 'M10.5 4.5a6 6 0 1 1 0 12 6 6 0 0 1 0-12Z M15 15l5.5 5.5' },
  '👤': { d: 'M12 4a4 4 0 1 1 0 8 4 4 0 0 1 0-8Z M4.5 20.5c.5-4 3.5-6 7.5-6s7 2 7.5 6' },
  '🏢': { d: 'M5 21V3.5h14V21 M3 21h18 M8.5 7h2 M13.5 7h2 M8.5 11h2 M13.5 11h2 M8.5 15h2 M13.5 15h2 M10.5 21v-3h3v3' },
  '🗂': { d: 'M3 8h6l2 2h10v10H3Z M5 8V5.5h5l2 2h7V10' },
  '💬': { d: 'M4 4.5h16v11.5H10l-5 4.5v-4.5H4Z M8 9h8 M8 12.5h5' },
  '✉': { d: 'M3 6h18v12H3Z M3.5 6.5 12 13l8.5-6.5' },
  '📤': { d: 'M4 13v7h16v-7 M12 16V4 M7.5 8.5 12 4l4.5 4.5' },
  '📄': { d: 'M6 3h8.5L19 7.5V21H6Z M14 3v5h5 M9 12h7 M9 16h7' },
  '🧾': { d: 'M6 3h12v18l-2-1.5-2 1.5-2-1.5-2 1.5-2-1.5-2 1.5Z M9 8h6 M9 11.5h6 M9 15h4' },
  '★': { d: 'M12 3.2l2.6 5.6 6.1.7-4.5 4.2 1.2 6.1L12 16.8l-5.4 3 1.2-6.1-4.5-4.2 6.1-.7Z', fill: true },
  '🛰': { d: 'M10 10l4 4 M8.5 11.5l3-3 4 4-3 3Z M3 9l3-3 3.5 3.5-3 3Z M14.5 17.5l3-3L21 18l-3 3Z M16 4.5a3.5 3.5 0 0 1 3.5 3.5' },
  '✨': { d: 'M10 3l1.8 5.2L17 10l-5.2 1.8L10 17l-1.8-5.2L3 10l5.2-1.8Z M18 14l.9 2.1L21 17l-2.1.9L18 20l-.9-2.1L15 17l2.1-.9Z' },
  '⚙': { d: 'M12 9a3 3 0 1 1 0 6 3 3 0 0 1 0-6Z M12 5.5a6.5 6.5 0 1 1 0 13 6.5 6.5 0 0 1 0-13Z M12 2.5v3 M12 18.5v3 M2.5 12h3 M18.5 12h3 M5.3 5.3l2.1 2.1 M16.6 16.6l2.1 2.1 M5.3 18.7l2.1-2.1 M16.6 7.4l2.1-2.1' },
  '⇄': { d: 'M4 8h15 M15.5 4.5 19 8l-3.5 3.5 M20 16H5 M8.5 12.5 5 16l3.5 3.5' },
  '🔒': { d: 'M5 11h14v10H5Z M8 11V8a4 4 0 0 1 8 0v3 M12 14.5v3' },
  '↻': { d: 'M19.5 12a7.5 7.5 0 1 1-2.2-5.3 M19.5 3.5v4.5H15' },
  '＋': { d: 'M12 5v14 M5 12h14' },
  '🎓': { d: 'M2 9.5 12 5l10 4.5L12 14Z M6 11.5v4.5c3 2.5 9 2.5 12 0v-4.5 M21 10v5' },
};

const key = (ch: string) => ch.replace(/\uFE0F/g, '');
export const hasIcon = (ch: string) => key(ch) in PATHS;

export function Icon({ ch }: { ch: string }) {
  const p = PATHS[key(ch)];
  if (!p) return <span class="icon">{ch}</span>;
  return (
    <span class="icon">
      <svg viewBox="0 0 24 24" width="1.15em" height="1.15em" aria-hidden="true" focusable="false"
        fill={p.fill ? 'currentColor' : 'none'} stroke="currentColor" stroke-width={p.fill ? 1 : 1.7}
        stroke-linecap="round" stroke-linejoin="round">
        <path d={p.d} />
      </svg>
      <span class="glyph">{ch}</span>
    </span>
  );
}

// A label whose first word is an icon character: "👤 работник".
export function IconText({ text, children }: { text: string; children?: ComponentChildren }) {
  const i = text.indexOf(' ');
  const head = i < 0 ? text : text.slice(0, i);
  if (!hasIcon(head)) return <>{text}{children}</>;
  return <><Icon ch={head} />{text.slice(head.length)}{children}</>;
}
