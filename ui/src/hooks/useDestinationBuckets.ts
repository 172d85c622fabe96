import { useEffect, useRef, useState } from 'react';
import { useT } from '../i18n';
import { quickUploadApi } from '../lib/api';
import { errorMessage } from '../lib/shell';

interface Options {
  /** Another value reads the list again for the same profile. */
  key?: string;
  onListed?: (names: string[]) => void;
  /** Gets the one-line message that `error` also holds. */
  onFailed?: (message: string) => void;
}

export interface DestinationBuckets {
  buckets: string[];
  loading: boolean;
  error: string;
}

/** The bucket names of any storage profile, not only the active one: where an upload or a backup can go. */
export function useDestinationBuckets(profileId: string | null | undefined, { key = '', onListed, onFailed }: Options = {}): DestinationBuckets {
  const t = useT();
  const [answer, setAnswer] = useState<{ profileId: string; asked: string | null; buckets: string[]; error: string } | null>(null);
  const callbacks = useRef({ onListed, onFailed });
  callbacks.current = { onListed, onFailed };
  const asked = `${profileId ?? ''}\n${key}`;

  // Nothing of another profile's list is shown while this one's loads; the profile's own stays until it is read again.
  const [question, setQuestion] = useState(asked);
  if (question !== asked) {
    setQuestion(asked);
    setAnswer((last) => (last && (!profileId || last.profileId === profileId) ? { ...last, asked: null } : null));
  }

  useEffect(() => {
    if (!profileId) return undefined;
    let live = true;
    quickUploadApi
      .listBuckets(profileId)
      .then((list) => {
        if (!live) return;
        const buckets = (list as string[]) ?? [];
        setAnswer({ profileId, asked, buckets, error: '' });
        callbacks.current.onListed?.(buckets);
      })
      .catch((e) => {
        if (!live) return;
        const error = t('Could not list buckets: {error}', { error: errorMessage(e) });
        setAnswer({ profileId, asked, buckets: [], error });
        callbacks.current.onFailed?.(error);
      });
    return () => {
      live = false;
    };
    // The list follows the profile and the key only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [asked]);

  const current = profileId && answer?.profileId === profileId ? answer : null;
  return { buckets: current?.buckets ?? [], loading: Boolean(profileId) && current?.asked !== asked, error: current?.error ?? '' };
}
