import { useCallback } from 'react';
import { useNavigate } from 'react-router-dom';
import { useAppStore } from '../stores/appStore';
import { useProfileStore } from '../stores/profileStore';
import { useRevealStore } from '../stores/revealStore';

export interface BucketLocation {
  bucket: string;
  region?: string | null;
  prefix?: string;
  select?: string;
}

/** Opens a folder of a bucket in its tab, optionally with one object selected once it is listed. */
export function useOpenBucketLocation() {
  const navigate = useNavigate();
  return useCallback(
    ({ bucket, region, prefix, select }: BucketLocation) => {
      const app = useAppStore.getState();
      const query = new URLSearchParams({ name: bucket, region: region || app.discoveredRegions[bucket] || 'us-east-1' });
      if (prefix) query.set('prefix', prefix);
      const path = `/bucket?${query.toString()}`;
      const profileId = useProfileStore.getState().activeProfileId;
      if (select && profileId) useRevealStore.getState().reveal({ profileId, bucket, key: select });
      app.addTab({ title: bucket, path, icon: 'bucket' });
      navigate(path);
    },
    [navigate],
  );
}
