import CreateNewFolderIcon from '@mui/icons-material/CreateNewFolder';
import DeleteIcon from '@mui/icons-material/Delete';
import DownloadIcon from '@mui/icons-material/Download';
import LinkIcon from '@mui/icons-material/Link';
import UploadIcon from '@mui/icons-material/Upload';
import { Box, Button, Checkbox, Chip, FormControlLabel, Menu, MenuItem, Stack, TextField } from '@mui/material';
import { useState } from 'react';
import { useT } from '../i18n';
import type { FolderSearch } from './useFolderSearch';

interface Props {
  search: FolderSearch;
  selected: Set<string>;
  /** A transfer is being queued: the buttons that queue more wait for it. */
  queueing: boolean;
  profileId: string | null;
  onClearSelection(): void;
  onDownloadSelection(): void;
  onPublicUrls(): void;
  onDeleteSelection(): void;
  onNewFolder(): void;
  onUploadFiles(): void;
  onUploadFolders(): void;
  onImportUrls(): void;
  onFolderSync(): void;
}

/** The search of the folder, what can be done with the selection, and what can be added to the folder. */
export function FolderActions(props: Props) {
  const { search, selected, queueing, profileId } = props;
  const t = useT();
  const [uploadMenu, setUploadMenu] = useState<HTMLElement | null>(null);
  const folderSelected = [...selected].some((k) => k.endsWith('/'));
  const fromUploadMenu = (action: () => void) => () => {
    setUploadMenu(null);
    action();
  };

  return (
    <Stack direction="row" spacing={1} alignItems="center" sx={{ mb: 1, flexWrap: 'wrap', rowGap: 1 }}>
      <TextField
        size="small"
        type="search"
        placeholder={t('Search current folder...')}
        value={search.filter}
        onChange={(e) => search.type(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') search.submit();
        }}
        slotProps={{ htmlInput: { 'aria-label': t('Search current folder...'), spellCheck: false } }}
        sx={{ width: 280 }}
      />
      <FormControlLabel
        control={<Checkbox size="small" checked={search.deep} onChange={(e) => search.setDeep(e.target.checked)} />}
        label={t('Deep Search')}
      />
      <Box sx={{ flex: 1 }} />
      {selected.size > 0 ? (
        <>
          <Chip label={t('{count} selected', { count: selected.size })} onDelete={props.onClearSelection} />
          <Button size="small" startIcon={<DownloadIcon />} disabled={queueing} onClick={props.onDownloadSelection}>
            {t('Download')}
          </Button>
          <Button size="small" startIcon={<LinkIcon />} disabled={!profileId || folderSelected} onClick={props.onPublicUrls}>
            {t('Copy public URLs')}
          </Button>
          <Button size="small" color="error" startIcon={<DeleteIcon />} onClick={props.onDeleteSelection}>
            {t('Delete')}
          </Button>
        </>
      ) : null}
      <Button size="small" startIcon={<CreateNewFolderIcon />} onClick={props.onNewFolder}>
        {t('New Folder')}
      </Button>
      <Button size="small" variant="contained" startIcon={<UploadIcon />} disabled={queueing} onClick={(e) => setUploadMenu(e.currentTarget)}>
        {t('Upload')}
      </Button>
      <Menu anchorEl={uploadMenu} open={uploadMenu != null} onClose={() => setUploadMenu(null)}>
        <MenuItem onClick={fromUploadMenu(props.onUploadFiles)}>{t('Files')}</MenuItem>
        <MenuItem onClick={fromUploadMenu(props.onUploadFolders)}>{t('Folder')}</MenuItem>
        <MenuItem disabled={!profileId} onClick={fromUploadMenu(props.onImportUrls)}>
          {t('Import from URLs')}
        </MenuItem>
        <MenuItem disabled={!profileId} onClick={fromUploadMenu(props.onFolderSync)}>
          {t('Sync local folder...')}
        </MenuItem>
      </Menu>
    </Stack>
  );
}
