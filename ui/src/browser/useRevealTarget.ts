import { useEffect } from 'react';
import { useT } from '../i18n';
import { useRevealStore } from '../stores/revealStore';
import { toast } from '../stores/toastStore';
import { lastSegment, parentOf } from './paths';
import type { ObjectListing } from './useObjectListing';

/** Selects a key another page asked to show, once its folder has loaded; says so when it is not there. */
export function useRevealTarget(profileId: string | null, bucket: string, prefix: string, listing: ObjectListing, onFound: (key: string) => void) {
  const t = useT();
  const reveal = useRevealStore();
  useEffect(() => {
    const target = reveal.target;
    if (!target) return;
    if (target.expiresAt < Date.now()) {
      reveal.clear();
      return;
    }
    if (target.profileId !== profileId || target.bucket !== bucket || parentOf(target.key) !== prefix) return;
    if (!listing.data || listing.isLoading) return;
    if (listing.data.objects.some((o) => o.key === target.key)) {
      reveal.clear();
      onFound(target.key);
    } else if (!listing.hasMore) {
      reveal.clear();
      toast.warning(t('{name} is not in this folder', { name: lastSegment(target.key) }), t('It may have been moved, renamed or deleted since.'));
    }
  }, [reveal, listing.data, listing.isLoading, listing.hasMore, profileId, bucket, prefix, t, onFound]);
}
