// "s3://bucket[@region]/path" addresses typed in the home page and the search box.

const ADDRESS = /^s3:\/\/([A-Za-z0-9][A-Za-z0-9.-]{1,61}[A-Za-z0-9])(?:@([A-Za-z0-9-]+))?(?:\/(.*))?$/s;
const FILE_NAME_END = /\.[A-Za-z0-9]{2,10}$/;

export interface S3Address {
  bucket: string;
  region: string | null;
  path: string;
}

/** The bucket, region and raw path of an address, or null when it is not one. */
export function parseS3Address(text: string, caseInsensitiveScheme = false): S3Address | null {
  const candidate = caseInsensitiveScheme && /^s3:\/\//i.test(text) ? `s3://${text.slice(5)}` : text;
  const match = ADDRESS.exec(candidate);
  if (!match) return null;
  return { bucket: match[1], region: match[2] ?? null, path: match[3] ?? '' };
}

/**
 * Home page: the path loses one trailing "/" and gets it back unless it looks like a
 * file name, so "data" opens the folder data/ and "a/report.pdf" stays as it is.
 */
export function homePrefix(path: string): string {
  const hadSlash = path.endsWith('/');
  const trimmed = hadSlash ? path.slice(0, -1) : path;
  if (!trimmed) return '';
  return hadSlash || !FILE_NAME_END.test(trimmed) ? `${trimmed}/` : trimmed;
}

/** Search box: a path that names a file opens its parent folder. */
export function searchFolder(path: string): string {
  if (!path) return '';
  if (!path.endsWith('/') && FILE_NAME_END.test(path)) {
    const slash = path.lastIndexOf('/');
    return slash < 0 ? '' : path.slice(0, slash + 1);
  }
  return path.endsWith('/') ? path : `${path}/`;
}

export function resolveRegion(
  address: S3Address,
  discoveredRegions: Record<string, string>,
  profileRegion: string | null | undefined,
): string {
  return address.region || discoveredRegions[address.bucket] || profileRegion || 'us-east-1';
}

export function bucketRoute(bucket: string, region: string, prefix = ''): string {
  const query = `name=${bucket}&region=${region}`;
  return prefix ? `/bucket?${query}&prefix=${encodeURIComponent(prefix)}` : `/bucket?${query}`;
}

/** The text recorded as a recent path. */
export function addressText(address: S3Address, prefix: string): string {
  return `s3://${address.bucket}${address.region ? `@${address.region}` : ''}/${prefix}`;
}
