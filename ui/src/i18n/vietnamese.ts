// The Vietnamese texts are a chunk of their own, read once the window shows Vietnamese:
// a window in English never loads or parses them.
let texts: Record<string, string> | null = null;
let loading: Promise<void> | null = null;

/** The Vietnamese texts once loaded, else null. */
export function vietnameseTexts(): Record<string, string> | null {
  return texts;
}

export function loadVietnamese(): Promise<void> {
  loading ??= import('./catalogue').then(
    (catalogue) => {
      texts = catalogue.VI;
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}
