import { useT } from '../i18n';
import { errorMessage } from '../lib/shell';
import { type ClipboardItem, useClipboardStore } from '../stores/clipboardStore';
import { toast } from '../stores/toastStore';
import { pasteItems } from './actions';

interface Options {
  bucket: string;
  region: string;
  prefix: string;
  profileId: string | null;
  selected: Set<string>;
  clearSelection(): void;
  /** Items copied under one other profile go through the cross-profile copy instead. */
  onCrossCopy(items: ClipboardItem[]): void;
  onPasted(): void;
}

/** Copy, cut and paste of the selection, through the clipboard every folder shares. */
export function useFolderClipboard({ bucket, region, prefix, profileId, selected, clearSelection, onCrossCopy, onPasted }: Options) {
  const t = useT();
  const clipboard = useClipboardStore();

  const clipboardItems = (keys: string[]): ClipboardItem[] =>
    keys.map((key) => ({ profileId: profileId ?? '', bucket, region, key, isFolder: key.endsWith('/') }));

  const copySelection = (mode: 'copy' | 'move') => {
    if (selected.size === 0) return;
    const items = clipboardItems([...selected]);
    if (mode === 'copy') clipboard.copy(items);
    else clipboard.cut(items);
    clearSelection();
    const count = items.length;
    if (mode === 'copy') toast.success(count === 1 ? t('Copied {count} item', { count }) : t('Copied {count} items', { count }));
    else toast.success(count === 1 ? t('Cut {count} item to clipboard', { count }) : t('Cut {count} items to clipboard', { count }));
  };

  const paste = async () => {
    const { items, mode } = useClipboardStore.getState();
    if (!bucket || items.length === 0) return;
    const foreign = !profileId || items.some((item) => item.profileId !== profileId);
    if (foreign) {
      const owner = items[0].profileId;
      if (mode === 'copy' && items.every((item) => item.profileId === owner) && owner !== profileId && profileId) {
        onCrossCopy(items);
        return;
      }
      clipboard.clear();
      toast.error(t('The clipboard belongs to another profile. Copy the items again.'));
      return;
    }
    try {
      const count = await pasteItems(items, mode, { bucket, region, prefix });
      if (count === 0) return;
      toast.success(count === 1 ? t('Pasted {count} item', { count }) : t('Pasted {count} items', { count }));
      if (mode === 'move') clipboard.clear();
      onPasted();
    } catch (error) {
      toast.error(t('Paste failed: {error}', { error: errorMessage(error) }));
    }
  };

  return { copySelection, paste };
}
