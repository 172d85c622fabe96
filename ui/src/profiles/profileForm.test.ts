import { describe, expect, it } from 'vitest';
import type { Profile } from '../lib/types';
import {
  KEL_ENDPOINT,
  type ProfileForm,
  changeProvider,
  defaultForm,
  formFromProfile,
  isKelEndpoint,
  profileRecord,
  testProfile,
  validateForm,
} from './profileForm';

const endpointProfile = (endpoint: string, extra: Partial<Profile> = {}): Profile => ({
  id: 'p1',
  name: 'Lab',
  credential_type: { type: 'CustomEndpoint', endpoint_url: endpoint, access_key_id: 'AKIA1' },
  region: 'us-east-1',
  is_default: true,
  ...extra,
});

describe('validateForm', () => {
  const form = (changes: Partial<ProfileForm>) => ({ ...defaultForm(), ...changes });
  it.each([
    ['valid default', form({}), false, null],
    ['blank name', form({ name: '   ' }), false, 'Profile name is required'],
    ['custom without endpoint', form({ provider: 'CustomEndpoint', endpointUrl: ' ' }), false, 'Enter the endpoint of the storage service.'],
    ['switch without secret', form({ accessKeyId: 'AK' }), true, 'Enter an access key and secret key to switch this profile.'],
    ['switch without key', form({ secretAccessKey: 'sk' }), true, 'Enter an access key and secret key to switch this profile.'],
    ['switch with both', form({ accessKeyId: 'AK', secretAccessKey: 'sk' }), true, null],
    ['base with query', form({ publicBaseUrl: 'https://cdn.example.com/?sig=1' }), false, 'Public base URLs cannot contain query parameters. Keep signed links separate.'],
    ['base not a URL', form({ publicBaseUrl: 'cdn' }), false, 'Enter a valid absolute HTTP or HTTPS URL.'],
    ['base with fragment', form({ publicBaseUrl: 'https://cdn.example.com/#x' }), false, 'Remove the URL fragment.'],
    [
      'repeated override',
      form({ overrides: [{ bucket: 'a', root: 'https://a.example.com' }, { bucket: ' a ', root: 'https://b.example.com' }] }),
      false,
      'Each public URL override needs a unique bucket name.',
    ],
    ['override with slash', form({ overrides: [{ bucket: 'a/b', root: 'https://a.example.com' }] }), false, 'Each public URL override needs a unique bucket name.'],
    ['override without bucket', form({ overrides: [{ bucket: ' ', root: 'https://a.example.com' }] }), false, 'Each public URL override needs a unique bucket name.'],
    ['override root with query', form({ overrides: [{ bucket: 'a', root: 'https://a.example.com/?x' }] }), false, 'Public base URLs cannot contain query parameters. Keep signed links separate.'],
    ['override root empty', form({ overrides: [{ bucket: 'a', root: '' }] }), false, 'Enter a valid absolute HTTP or HTTPS URL.'],
  ])('%s', (_, values, switchMode, expected) => {
    expect(validateForm(values, switchMode)).toBe(expected);
  });

  it('asks a new profile for each missing key by name; an edited one keeps its saved secret', () => {
    expect(validateForm(form({ accessKeyId: ' ' }), false, true)).toBe('Enter the access key ID.');
    expect(validateForm(form({ accessKeyId: 'AK' }), false, true)).toBe('Enter the secret access key.');
    expect(validateForm(form({ accessKeyId: 'AK', secretAccessKey: 'sk' }), false, true)).toBeNull();
    expect(validateForm(form({ accessKeyId: 'AK' }), false, false)).toBeNull();
    expect(validateForm(form({ provider: 'Environment' }), false, true)).toBeNull();
  });
});

describe('profile record', () => {
  it('saves a new K-EL profile as an endpoint profile of the maker with region "default"', () => {
    const record = profileRecord({ ...defaultForm(), accessKeyId: ' AK ', secretAccessKey: 'sk' });
    expect(record).toEqual({
      name: 'K-EL S3',
      public_urls: { base_url: '', include_bucket: false, bucket_overrides: {} },
      credential_type: { type: 'CustomEndpoint', endpoint_url: KEL_ENDPOINT, access_key_id: 'AK', secret_access_key: 'sk' },
      region: 'default',
      path_style: null,
      is_default: false,
    });
  });

  it('sends the path-style flag and overrides of a custom endpoint', () => {
    const record = profileRecord({
      ...defaultForm(),
      provider: 'CustomEndpoint',
      endpointUrl: ' http://127.0.0.1:8000 ',
      pathStyle: false,
      overrides: [{ bucket: ' media ', root: ' https://media.example.com ' }],
    });
    expect(record.path_style).toBe(false);
    expect(record.credential_type).toMatchObject({ endpoint_url: 'http://127.0.0.1:8000' });
    expect(record.public_urls?.bucket_overrides).toEqual({ media: 'https://media.example.com' });
  });

  it('tests an unsaved profile under the name "Test" when the name is empty', () => {
    expect(testProfile({ ...defaultForm(), name: '' }, null)).toMatchObject({ id: '', name: 'Test', is_default: false });
    expect(testProfile(defaultForm(), 'p1')).toMatchObject({ id: 'p1' });
  });
});

describe('loading a profile into the form', () => {
  it.each([
    [KEL_ENDPOINT, true],
    [`${KEL_ENDPOINT.toUpperCase()}/`, true],
    [` ${KEL_ENDPOINT}// `, true],
    [`${KEL_ENDPOINT}.evil.com`, false],
    ['http://127.0.0.1:8000', false],
  ])('endpoint %j is the maker’s: %s', (endpoint, kel) => {
    expect(isKelEndpoint(endpoint)).toBe(kel);
    expect(formFromProfile(endpointProfile(endpoint), false).provider).toBe(kel ? 'KelStorage' : 'CustomEndpoint');
  });

  it('never fills the secret field', () => {
    const profile = endpointProfile('http://127.0.0.1:8000', {
      credential_type: { type: 'CustomEndpoint', endpoint_url: 'http://x', access_key_id: 'AK', secret_access_key: 'leak' },
    });
    expect(formFromProfile(profile, false)).toMatchObject({ accessKeyId: 'AK', secretAccessKey: '' });
  });

  it('opens a locked AWS profile in switch mode with only its name', () => {
    const locked: Profile = { id: 'p2', name: 'Old AWS', credential_type: { type: 'SharedConfig', profile_name: 'dev' }, region: 'eu-west-1', is_default: false };
    expect(formFromProfile(locked, true)).toEqual({ ...defaultForm(), name: 'Old AWS' });
  });

  it('reads public URL settings and defaults the region and path style', () => {
    const form = formFromProfile(
      endpointProfile('http://x', {
        region: null,
        public_urls: { base_url: 'https://cdn', include_bucket: true, bucket_overrides: { a: 'https://a' } },
      }),
      false,
    );
    expect(form).toMatchObject({ region: 'us-east-1', pathStyle: true, publicBaseUrl: 'https://cdn', includeBucket: true, overrides: [{ bucket: 'a', root: 'https://a' }] });
  });
});

describe('changing the provider', () => {
  it.each([
    [{ provider: 'CustomEndpoint', region: 'eu-west-1', endpointUrl: 'http://x' }, 'KelStorage', 'default', KEL_ENDPOINT],
    [{ provider: 'KelStorage', region: 'default', endpointUrl: KEL_ENDPOINT }, 'CustomEndpoint', 'ap-south-1', ''],
    [{ provider: 'Manual', region: 'eu-west-1', endpointUrl: 'http://x' }, 'CustomEndpoint', 'eu-west-1', 'http://x'],
    [{ provider: 'KelStorage', region: 'default', endpointUrl: KEL_ENDPOINT }, 'Manual', 'ap-south-1', KEL_ENDPOINT],
  ] as const)('%j to %s', (from, to, region, endpoint) => {
    const next = changeProvider({ ...defaultForm(), ...from }, to, 'ap-south-1');
    expect(next).toMatchObject({ provider: to, region, endpointUrl: endpoint });
  });
});
