import { useEffect, useRef } from 'react';

interface Actions {
  copySelection(mode: 'copy' | 'move'): void;
  paste(): void;
  openDelete(): void;
}

/** Ctrl+C, Ctrl+X, Ctrl+V and Delete act on the folder's selection, unless a field or a dialog has the keys. */
export function useShortcutKeys(actions: Actions) {
  // One listener for the page's life; it calls the latest actions.
  const latest = useRef(actions);
  latest.current = actions;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      const tag = target?.tagName;
      const typing =
        (tag === 'INPUT' && (target as HTMLInputElement).type !== 'checkbox') || tag === 'TEXTAREA' || tag === 'SELECT' || target?.isContentEditable;
      if (typing) return;
      if (document.querySelector('[role="dialog"]')) return;
      const modifier = e.ctrlKey || e.metaKey;
      const letter = e.key.toLowerCase();
      if (modifier && letter === 'c') latest.current.copySelection('copy');
      else if (modifier && letter === 'x') latest.current.copySelection('move');
      else if (modifier && letter === 'v') latest.current.paste();
      else if (e.key === 'Delete') latest.current.openDelete();
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
