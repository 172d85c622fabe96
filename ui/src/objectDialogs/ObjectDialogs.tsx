import type { ClipboardItem } from '../stores/clipboardStore';
import { CrossProfileCopyDialog } from './CrossProfileCopyDialog';
import { PermissionsDialog, PropertiesDialog } from './MetadataDialogs';
import { PresignedUrlDialog, PublicUrlsDialog } from './LinkDialogs';
import { VersionHistoryDialog } from './VersionHistoryDialog';

export type ObjectMetadataDialogs =
  | { kind: 'properties'; key: string }
  | { kind: 'permissions'; key: string; isFolder: boolean }
  | { kind: 'presigned'; key: string }
  | { kind: 'publicUrls'; keys: string[] }
  | { kind: 'versions'; key: string }
  | { kind: 'crossCopy'; items: ClipboardItem[] };

interface Props {
  dialog: { kind: string };
  onClose(): void;
  bucket: string;
  region: string;
  prefix: string;
  profileId: string;
}

/** The dialogs of one object, folder or selection that the object browser opens. */
export function ObjectDialogs({ dialog, onClose, bucket, region, prefix, profileId }: Props) {
  const d = dialog as ObjectMetadataDialogs;
  const place = { bucket, region };
  switch (d.kind) {
    case 'properties':
      return <PropertiesDialog open onClose={onClose} {...place} objectKey={d.key} />;
    case 'permissions':
      return <PermissionsDialog open onClose={onClose} {...place} objectKey={d.key} isFolder={d.isFolder} />;
    case 'presigned':
      return <PresignedUrlDialog open onClose={onClose} {...place} objectKey={d.key} />;
    case 'publicUrls':
      return <PublicUrlsDialog open onClose={onClose} {...place} keys={d.keys} profileId={profileId} />;
    case 'versions':
      return <VersionHistoryDialog open onClose={onClose} {...place} initialKey={d.key} profileId={profileId} />;
    case 'crossCopy':
      return <CrossProfileCopyDialog open onClose={onClose} {...place} prefix={prefix} profileId={profileId} items={d.items} />;
    default:
      return null;
  }
}
