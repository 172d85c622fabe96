// Paste and delete of the object browser, kept apart from the page so their rules can be tested.
import { msg, t } from '../i18n';
import { objectApi, operationsApi } from '../lib/api';
import { activeProfileId } from '../lib/commands';
import { errorMessage } from '../lib/shell';
import type { ClipboardItem } from '../stores/clipboardStore';
import type { ListingResult } from './listing';
import { PASTE_INTO_ITSELF, pasteDestination, pastesIntoItself } from './paths';

const MAX_PAGES = 100;
const MAX_KEYS = 100_000;
const BATCH = 5;

export const LISTING_INCOMPLETE = msg('Folder listing is incomplete or exceeds the safety limit. Select a smaller prefix.');
export const PROFILE_CHANGED_NOTHING_DELETED = msg('The active profile changed. Nothing was deleted.');

interface FullListing extends ListingResult {
  is_truncated?: boolean;
}

/** Every key under the selected folders (the folder key after its contents), and the objects as they are. */
export async function expandForDelete(
  bucket: string,
  region: string,
  selection: string[],
  profileId: string | null,
): Promise<string[]> {
  const keys: string[] = [];
  for (const key of selection) {
    if (!key.endsWith('/')) {
      keys.push(key);
      continue;
    }
    try {
      let token: string | null = null;
      const seen = new Set<string>();
      for (let page = 0; ; page++) {
        if (page >= MAX_PAGES) throw new Error(t(LISTING_INCOMPLETE));
        const answer = (await objectApi.listObjects(bucket, region, key, '', token, true, null, null)) as FullListing;
        if (activeProfileId() !== profileId) throw new Error(t(PROFILE_CHANGED_NOTHING_DELETED));
        for (const object of answer.objects) keys.push(object.key);
        if (keys.length > MAX_KEYS) throw new Error(t(LISTING_INCOMPLETE));
        const next = answer.next_continuation_token || null;
        if (!next) {
          if (answer.is_truncated) throw new Error(t(LISTING_INCOMPLETE));
          break;
        }
        if (seen.has(next)) throw new Error(t(LISTING_INCOMPLETE));
        seen.add(next);
        token = next;
      }
      keys.push(key);
    } catch (error) {
      const message = errorMessage(error);
      if (message === t(PROFILE_CHANGED_NOTHING_DELETED)) throw error;
      throw new Error(
        t('Could not list all objects in {folder}. Nothing was deleted. {error}', { folder: key, error: message }),
      );
    }
  }
  return [...new Set(keys)];
}

export interface PastePlace {
  bucket: string;
  region: string;
  prefix: string;
}

/**
 * Pastes the clipboard into a folder, five at a time; the first failure stops the rest.
 * Answers the number pasted. A cut item that would land where it is stays untouched.
 */
export async function pasteItems(
  items: ClipboardItem[],
  mode: 'copy' | 'move',
  place: PastePlace,
  now: () => number = Date.now,
): Promise<number> {
  if (items.some((item) => pastesIntoItself(item, place.bucket, place.prefix))) throw new Error(t(PASTE_INTO_ITSELF));
  const work = items
    .map((item) => ({ item, destination: pasteDestination(item, place.bucket, place.region, place.prefix, mode, now()) }))
    .filter((entry): entry is { item: ClipboardItem; destination: string } => entry.destination !== null);
  const call = mode === 'copy' ? operationsApi.copyObject : operationsApi.moveObject;
  await inBatches(work, BATCH, 0, ({ item, destination }) =>
    call(item.bucket, item.region, item.key, place.bucket, place.region, destination, item.profileId),
  );
  return work.length;
}

/** Runs `task` for each entry, `size` at a time, waiting `pause` milliseconds between batches. */
export async function inBatches<T>(entries: T[], size: number, pause: number, task: (entry: T) => Promise<unknown>) {
  for (let start = 0; start < entries.length; start += size) {
    if (start > 0 && pause > 0) await new Promise((resolve) => setTimeout(resolve, pause));
    await Promise.all(entries.slice(start, start + size).map(task));
  }
}
