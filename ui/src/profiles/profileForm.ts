// The profile editor's form and its mapping to the back end's profile record.
import { msg } from '../i18n/marker';
import { validateHttpUrl } from '../lib/validation';
import type { CredentialType, EndpointPolicy, Profile, PublicUrls } from '../lib/types';

export const KEL_ENDPOINT = 'https://storage.kel.cloud';
export const KEL_HOST = new URL(KEL_ENDPOINT).host;
export const MAX_OVERRIDES = 100;

export const FALLBACK_POLICY: EndpointPolicy = {
  kel_endpoints: [KEL_ENDPOINT],
  default_endpoint: KEL_ENDPOINT,
  custom_endpoints: true,
  aws_profiles: false,
};

export type Provider = 'KelStorage' | 'CustomEndpoint' | 'Environment' | 'SharedConfig' | 'Manual';

export interface OverrideRow {
  bucket: string;
  root: string;
}

export interface ProfileForm {
  name: string;
  provider: Provider;
  region: string;
  localProfileName: string;
  accessKeyId: string;
  secretAccessKey: string;
  endpointUrl: string;
  pathStyle: boolean;
  publicBaseUrl: string;
  includeBucket: boolean;
  overrides: OverrideRow[];
}

export function defaultForm(): ProfileForm {
  return {
    name: 'K-EL S3',
    provider: 'KelStorage',
    region: 'default',
    localProfileName: 'default',
    accessKeyId: '',
    secretAccessKey: '',
    endpointUrl: KEL_ENDPOINT,
    pathStyle: true,
    publicBaseUrl: '',
    includeBucket: false,
    overrides: [],
  };
}

export function isKelEndpoint(url: string | null | undefined): boolean {
  if (!url) return false;
  return url.trim().replace(/\/+$/, '').toLowerCase() === KEL_ENDPOINT;
}

export function endpointOf(profile: Profile): string | null {
  return profile.credential_type.type === 'CustomEndpoint' ? profile.credential_type.endpoint_url : null;
}

export function isSwitchMode(profile: Profile, locked: boolean): boolean {
  return locked && !isKelEndpoint(endpointOf(profile));
}

/**
 * Fills the form from a stored profile. The secret never comes back from the
 * back end, so its field starts empty and an empty field keeps the saved secret.
 */
export function formFromProfile(profile: Profile, locked: boolean): ProfileForm {
  if (isSwitchMode(profile, locked)) return { ...defaultForm(), name: profile.name };
  const credential = profile.credential_type;
  const endpoint = endpointOf(profile);
  const urls = profile.public_urls;
  return {
    name: profile.name,
    provider: credential.type === 'CustomEndpoint' && isKelEndpoint(endpoint) ? 'KelStorage' : credential.type,
    region: profile.region ?? 'us-east-1',
    localProfileName: (credential.type === 'SharedConfig' && credential.profile_name) || 'default',
    accessKeyId: 'access_key_id' in credential ? credential.access_key_id : '',
    secretAccessKey: '',
    endpointUrl: endpoint ?? '',
    pathStyle: profile.path_style ?? true,
    publicBaseUrl: urls?.base_url ?? '',
    includeBucket: urls?.include_bucket ?? false,
    overrides: Object.entries(urls?.bucket_overrides ?? {}).map(([bucket, root]) => ({ bucket, root })),
  };
}

export function changeProvider(form: ProfileForm, provider: Provider, defaultRegion: string): ProfileForm {
  let region = form.region;
  if (provider === 'KelStorage') region = 'default';
  else if (region === 'default') region = defaultRegion || 'us-east-1';
  let endpointUrl = form.endpointUrl;
  if (provider === 'KelStorage') endpointUrl = KEL_ENDPOINT;
  else if (provider === 'CustomEndpoint' && isKelEndpoint(endpointUrl)) endpointUrl = '';
  return { ...form, provider, region, endpointUrl };
}

export function hasQuery(text: string): boolean {
  try {
    return new URL(text).search !== '' || text.includes('?');
  } catch {
    return text.includes('?');
  }
}

const QUERY_REFUSED = msg('Public base URLs cannot contain query parameters. Keep signed links separate.');
const OVERRIDE_BUCKET_REFUSED = msg('Each public URL override needs a unique bucket name.');

function checkPublicAddress(text: string): string | null {
  return validateHttpUrl(text) ?? (hasQuery(text) ? QUERY_REFUSED : null);
}

/** The first failing save rule, or null when the form may be sent. */
/** Providers whose form carries an access key and a secret. */
export const takesKeys = (provider: Provider) => provider === 'KelStorage' || provider === 'CustomEndpoint' || provider === 'Manual';

/** `adding`: a new profile has no saved secret to fall back on. */
export function validateForm(form: ProfileForm, switchMode: boolean, adding = false): string | null {
  if (!form.name.trim()) return msg('Profile name is required');
  if (form.provider === 'CustomEndpoint' && !form.endpointUrl.trim()) {
    return msg('Enter the endpoint of the storage service.');
  }
  if (switchMode && (!form.accessKeyId.trim() || !form.secretAccessKey)) {
    return msg('Enter an access key and secret key to switch this profile.');
  }
  if (adding && takesKeys(form.provider) && !form.accessKeyId.trim()) return msg('Enter the access key ID.');
  if (adding && takesKeys(form.provider) && !form.secretAccessKey) return msg('Enter the secret access key.');
  const base = form.publicBaseUrl.trim();
  if (base) {
    const refusal = checkPublicAddress(base);
    if (refusal) return refusal;
  }
  const seen = new Set<string>();
  for (const row of form.overrides) {
    const bucket = row.bucket.trim();
    if (!bucket || bucket.includes('/') || seen.has(bucket)) return OVERRIDE_BUCKET_REFUSED;
    seen.add(bucket);
    const refusal = checkPublicAddress(row.root.trim());
    if (refusal) return refusal;
  }
  return null;
}

export function credentialOf(form: ProfileForm): CredentialType {
  switch (form.provider) {
    case 'KelStorage':
      return {
        type: 'CustomEndpoint',
        endpoint_url: KEL_ENDPOINT,
        access_key_id: form.accessKeyId.trim(),
        secret_access_key: form.secretAccessKey,
      };
    case 'CustomEndpoint':
      return {
        type: 'CustomEndpoint',
        endpoint_url: form.endpointUrl.trim(),
        access_key_id: form.accessKeyId.trim(),
        secret_access_key: form.secretAccessKey,
      };
    case 'Environment':
      return { type: 'Environment' };
    case 'SharedConfig':
      return { type: 'SharedConfig', profile_name: form.localProfileName.trim() || null };
    case 'Manual':
      return { type: 'Manual', access_key_id: form.accessKeyId.trim(), secret_access_key: form.secretAccessKey };
  }
}

export function publicUrlsOf(form: ProfileForm): PublicUrls {
  return {
    base_url: form.publicBaseUrl.trim(),
    include_bucket: form.includeBucket,
    bucket_overrides: Object.fromEntries(form.overrides.map((row) => [row.bucket.trim(), row.root.trim()])),
  };
}

/** The record sent by add_profile and laid over the stored profile by update_profile. */
export function profileRecord(form: ProfileForm): Partial<Profile> {
  return {
    name: form.name.trim(),
    public_urls: publicUrlsOf(form),
    credential_type: credentialOf(form),
    region: form.region,
    path_style: form.provider === 'CustomEndpoint' ? form.pathStyle : null,
    is_default: false,
  };
}

/** The profile test_connection tries; an existing id lets the back end use the saved secret. */
export function testProfile(form: ProfileForm, editedId: string | null): Partial<Profile> {
  return {
    id: editedId ?? '',
    name: form.name || 'Test',
    credential_type: credentialOf(form),
    region: form.region,
    path_style: form.provider === 'CustomEndpoint' ? form.pathStyle : null,
    is_default: false,
  };
}

export function isHttpEndpoint(text: string): boolean {
  return /^\s*http:\/\//i.test(text);
}
