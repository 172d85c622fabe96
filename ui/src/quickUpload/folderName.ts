/** The prefix after adding a typed folder name below `prefix`, or null when the name is refused. */
export function addFolder(prefix: string, text: string): string | null {
  const name = text.trim().replace(/^\/+|\/+$/g, '');
  if (!name || name.split('/').some((s) => s === '' || s === '.' || s === '..')) return null;
  return `${prefix}${name}/`;
}
