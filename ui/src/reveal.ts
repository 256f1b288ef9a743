// Keeps what an action produced in sight: when the element appears or its content changes, the
// scrolling area moves just enough to show it (nothing moves when it is already in view).
import { useEffect, useRef } from 'preact/hooks';

export function useReveal<T extends Element = HTMLDivElement>(dep: unknown) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (dep) ref.current?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [dep]);
  return ref;
}
