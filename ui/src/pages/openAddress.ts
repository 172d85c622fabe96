import type { NavigateFunction } from 'react-router-dom';
import { openTab } from '../frame/navigation';
import { addressText, bucketRoute, homePrefix, parseS3Address, resolveRegion } from '../lib/s3Address';
import { useAppStore } from '../stores/appStore';
import { useHistoryStore } from '../stores/historyStore';
import { activeProfile } from '../stores/profileStore';

export type AddressRefusal = 'empty' | 'invalid';

export const REPEAT_WINDOW_MS = 500;

/** Where an address of the home page leads, or why it is refused. */
export function homeTarget(
  text: string,
  discoveredRegions: Record<string, string>,
  profileRegion: string | null | undefined,
): { path: string; bucket: string; recent: string } | AddressRefusal {
  const trimmed = text.trim();
  if (!trimmed) return 'empty';
  const address = parseS3Address(trimmed);
  if (!address) return 'invalid';
  const prefix = homePrefix(address.path);
  return {
    path: bucketRoute(address.bucket, resolveRegion(address, discoveredRegions, profileRegion), prefix),
    bucket: address.bucket,
    recent: addressText(address, prefix),
  };
}

/** Opens an address typed or chosen on the home page; answers the refusal, if any. */
export function openHomeAddress(text: string, navigate: NavigateFunction): AddressRefusal | null {
  const profile = activeProfile();
  const target = homeTarget(text, useAppStore.getState().discoveredRegions, profile?.region);
  if (typeof target === 'string') return target;
  useHistoryStore.getState().addPath(target.recent, profile?.id ?? null);
  openTab(navigate, target.path, target.bucket, 'bucket');
  return null;
}
