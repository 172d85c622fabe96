// Which viewer an object opens in, and which editor mode its text gets.

export type PreviewKind = 'image' | 'audio' | 'video' | 'pdf' | 'text' | 'binary';

const TEXT_TYPES = new Set([
  'application/json',
  'application/ld+json',
  'application/yaml',
  'application/x-yaml',
  'text/yaml',
  'text/x-yaml',
  'application/xml',
  'text/xml',
  'application/javascript',
  'text/javascript',
  'application/x-javascript',
  'application/toml',
  'application/x-toml',
  'application/x-sh',
  'application/x-shellscript',
  'application/x-httpd-php',
  'application/x-ndjson',
  'application/x-terraform',
  'application/x-hcl',
  'application/vnd.hashicorp.hcl',
  'application/x-empty',
]);

const EXTENSION_KINDS: Record<PreviewKind, string[]> = {
  image: ['jpg', 'jpeg', 'png', 'gif', 'webp', 'svg', 'ico', 'bmp', 'tiff'],
  audio: ['mp3', 'wav', 'flac', 'aac', 'm4a', 'opus', 'oga'],
  video: ['mp4', 'webm', 'ogg', 'mov', 'mkv', 'avi'],
  pdf: ['pdf'],
  binary: [
    'zip', 'tar', 'gz', 'tgz', 'bz2', 'xz', '7z', 'rar', 'woff', 'woff2', 'ttf', 'otf', 'eot', 'exe', 'dll', 'so',
    'dylib', 'bin', 'iso', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'parquet', 'avro', 'orc', 'feather',
  ],
  text: [],
};

const KIND_BY_EXTENSION = new Map<string, PreviewKind>(
  (Object.entries(EXTENSION_KINDS) as [PreviewKind, string[]][]).flatMap(([kind, list]) =>
    list.map((ext) => [ext, kind] as const),
  ),
);

/** The lower-case text after the last dot of a name; none for ".env"-like names or no dot. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? '' : name.slice(dot + 1).toLowerCase();
}

function baseType(contentType: string | null | undefined): string {
  return (contentType ?? '').split(';')[0].trim().toLowerCase();
}

function kindByType(type: string): PreviewKind | null {
  if (!type) return null;
  if (type.startsWith('image/')) return 'image';
  if (type.startsWith('audio/')) return 'audio';
  if (type.startsWith('video/')) return 'video';
  if (type === 'application/pdf') return 'pdf';
  if (type.startsWith('text/') || /\+(json|xml|yaml)$/.test(type) || TEXT_TYPES.has(type)) return 'text';
  return null;
}

export function previewKind(name: string, contentType?: string | null): PreviewKind {
  return kindByType(baseType(contentType)) ?? KIND_BY_EXTENSION.get(extensionOf(name)) ?? 'text';
}

const LANGUAGE_BY_EXTENSION: Record<string, string> = {};
for (const [language, list] of Object.entries({
  javascript: ['js', 'jsx'],
  typescript: ['ts', 'tsx'],
  python: ['py'],
  rust: ['rs'],
  markdown: ['md', 'markdown'],
  shell: ['sh', 'bash', 'zsh', 'fish'],
  yaml: ['yml', 'yaml'],
  json: ['json', 'lock'],
  xml: ['xml', 'svg'],
  html: ['html'],
  css: ['css', 'scss', 'less', 'sass'],
  sql: ['sql'],
  java: ['java'],
  cpp: ['cpp', 'c', 'h', 'hpp'],
  csharp: ['cs'],
  go: ['go'],
  dockerfile: ['dockerfile'],
  lua: ['lua'],
  ruby: ['rb'],
  php: ['php'],
  ini: ['ini', 'conf', 'cfg', 'properties', 'env', 'toml'],
  bat: ['bat', 'cmd', 'ps1'],
  kotlin: ['kt', 'kts'],
  swift: ['swift'],
  scala: ['scala'],
  perl: ['pl'],
  graphql: ['graphql', 'gql'],
  hcl: ['tf', 'hcl'],
  r: ['r'],
})) {
  for (const ext of list) LANGUAGE_BY_EXTENSION[ext] = language;
}

export function editorLanguage(name: string, contentType?: string | null): string {
  const type = baseType(contentType);
  if (type.endsWith('json')) return 'json';
  if (type.endsWith('yaml')) return 'yaml';
  if (type === 'application/xml' || type === 'text/xml') return 'xml';
  if (type === 'application/toml' || type === 'application/x-toml') return 'ini';
  return LANGUAGE_BY_EXTENSION[extensionOf(name)] ?? 'plaintext';
}
