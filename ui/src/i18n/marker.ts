/** Marks an English text that is translated later, so the catalogue check sees it. */
export function msg(text: string): string {
  return text;
}
