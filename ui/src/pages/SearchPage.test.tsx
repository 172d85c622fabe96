import { render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { describe, expect, it } from 'vitest';
import { invalidateBucketCache } from '../hooks/useBuckets';
import { useProfileStore } from '../stores/profileStore';
import { installFakeShell } from '../test/fakeShell';
import { SearchPage } from './SearchPage';

describe('search page', () => {
  it('counts the buckets the files were found in, not the buckets searched', async () => {
    invalidateBucketCache();
    useProfileStore.setState({
      profiles: [{ id: 'p1', name: 'Lab', credential_type: { type: 'CustomEndpoint', endpoint_url: 'http://x', access_key_id: 'a' }, region: 'r', is_default: true }],
      activeProfileId: 'p1',
    });
    const object = (key: string) => ({ key, size: 1, last_modified: null, e_tag: null, storage_class: null });
    installFakeShell({
      list_buckets_with_regions: () => [
        { name: 'a', region: 'r', creation_date: null },
        { name: 'b', region: 'r', creation_date: null },
      ],
      search_objects: (args) => ({ objects: args.bucketName === 'a' ? [object('x/report.txt'), object('y/report.txt')] : [], is_truncated: false }),
    });
    render(
      <MemoryRouter initialEntries={['/search?q=report']}>
        <SearchPage />
      </MemoryRouter>,
    );
    expect(await screen.findByText('2 files found in 1 bucket')).toBeTruthy();
  });
});
