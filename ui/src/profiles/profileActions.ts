import type { NavigateFunction } from 'react-router-dom';
import { invalidateBucketCache } from '../hooks/useBuckets';
import { t } from '../i18n';
import { bucketApi, profileApi } from '../lib/api';
import { invalidateCache } from '../lib/cacheBus';
import { getShell, isDesktopShell } from '../lib/shell';
import type { Profile } from '../lib/types';
import { useAppStore } from '../stores/appStore';
import { useClipboardStore } from '../stores/clipboardStore';
import { useHistoryStore } from '../stores/historyStore';
import { useProfileStore } from '../stores/profileStore';
import { toast } from '../stores/toastStore';

/** Makes a profile active and forgets everything that belonged to the previous one. */
export async function switchActiveProfile(id: string, navigate: NavigateFunction): Promise<void> {
  try {
    await profileApi.setActiveProfile(id);
  } catch (error) {
    console.error('Failed to set active profile:', error);
    return;
  }
  useProfileStore.getState().setActiveProfileId(id);
  invalidateBucketCache();
  useAppStore.getState().clearDiscoveredRegions();
  invalidateCache('objects');
  useAppStore.getState().resetApp();
  navigate('/');
  bucketApi.refreshS3Client().catch((error) => console.error('Could not refresh the storage clients:', error));
}

/** Asks through the shell's dialog when there is one, else through the page. */
export async function confirmProfileDeletion(name: string): Promise<boolean> {
  if (isDesktopShell()) {
    try {
      const shell = await getShell();
      return await shell.dialog.confirm(
        t('This will permanently delete "{name}" and clear all cached data.', { name }),
        { title: t('Delete profile?'), kind: 'warning' },
      );
    } catch (error) {
      console.error('The confirmation dialog is not available:', error);
    }
  }
  return window.confirm(t('Delete profile "{name}"?', { name }));
}

/** Deletes a profile after the user confirmed it; answers the failure text, or null. */
export async function deleteProfile(profile: Profile, navigate: NavigateFunction): Promise<string | null> {
  try {
    await profileApi.deleteProfile(profile.id);
    const [profiles, active] = await Promise.all([profileApi.listProfiles(), profileApi.getActiveProfile()]);
    const store = useProfileStore.getState();
    store.setProfiles(profiles);
    store.setActiveProfileId(active?.id ?? null);
  } catch (error) {
    return error instanceof Error ? error.message : typeof error === 'string' && error ? error : t('Failed to delete profile');
  }
  useAppStore.getState().resetApp();
  invalidateBucketCache();
  useHistoryStore.getState().clearHistory();
  useClipboardStore.getState().clear();
  toast.success(t('Profile "{name}" deleted.', { name: profile.name }));
  navigate('/');
  return null;
}
