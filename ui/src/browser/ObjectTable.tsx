import ArchiveIcon from '@mui/icons-material/Archive';
import AudioFileIcon from '@mui/icons-material/AudioFile';
import CodeIcon from '@mui/icons-material/Code';
import DataObjectIcon from '@mui/icons-material/DataObject';
import DescriptionIcon from '@mui/icons-material/Description';
import EditIcon from '@mui/icons-material/Edit';
import FolderIcon from '@mui/icons-material/Folder';
import FolderOpenIcon from '@mui/icons-material/FolderOpen';
import ImageIcon from '@mui/icons-material/Image';
import InsertDriveFileIcon from '@mui/icons-material/InsertDriveFile';
import MoreVertIcon from '@mui/icons-material/MoreVert';
import PictureAsPdfIcon from '@mui/icons-material/PictureAsPdf';
import VideoFileIcon from '@mui/icons-material/VideoFile';
import VisibilityIcon from '@mui/icons-material/Visibility';
import {
  Box,
  Checkbox,
  IconButton,
  Paper,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableRow,
  Typography,
} from '@mui/material';
import type { Theme } from '@mui/material/styles';
import { forwardRef, memo, useEffect, useMemo, useRef, type HTMLAttributes, type MouseEvent } from 'react';
import { TableVirtuoso, type TableComponents, type TableVirtuosoHandle } from 'react-virtuoso';
import { RowTooltip } from '../components/Tooltip';
import { localeTag, msg, useLanguage, useT } from '../i18n';
import { formatSize } from '../lib/format';
import { extensionOf, previewKind } from '../preview/kinds';
import type { ObjectRow, SortDirection, SortField } from './listing';

const ICONS: [string[], typeof ImageIcon][] = [
  [['jpg', 'jpeg', 'png', 'gif', 'webp', 'svg', 'ico'], ImageIcon],
  [['mp4', 'webm', 'mov', 'avi', 'mkv'], VideoFileIcon],
  [['mp3', 'wav', 'ogg', 'flac', 'aac'], AudioFileIcon],
  [['pdf'], PictureAsPdfIcon],
  [['json'], DataObjectIcon],
  [['js', 'ts', 'jsx', 'tsx', 'py', 'go', 'rs', 'java', 'cpp', 'c'], CodeIcon],
  [['txt', 'md', 'log', 'csv', 'xml', 'html', 'css', 'yaml', 'yml'], DescriptionIcon],
  [['zip', 'tar', 'gz', 'rar', '7z'], ArchiveIcon],
];

function RowIcon({ row }: { row: ObjectRow }) {
  if (row.isFolder) return <FolderIcon fontSize="small" color="primary" />;
  const ext = extensionOf(row.name);
  const Icon = ICONS.find(([list]) => list.includes(ext))?.[1] ?? InsertDriveFileIcon;
  return <Icon fontSize="small" color="action" />;
}

export interface ObjectTableProps {
  rows: ObjectRow[];
  selected: Set<string>;
  sortField: SortField;
  sortDirection: SortDirection;
  isLoading: boolean;
  hasMore: boolean;
  focusedKey: string | null;
  /** Set while rows come from a deep search below this prefix: each row then names its folder. */
  searchPrefix?: string | null;
  onSort(field: SortField): void;
  onToggle(key: string): void;
  onToggleAll(): void;
  onOpenFolder(key: string): void;
  onPreview(row: ObjectRow, edit: boolean): void;
  onProperties(row: ObjectRow): void;
  onMenu(row: ObjectRow, anchor: HTMLElement | null, position?: { top: number; left: number }): void;
  onEndReached(): void;
}

type RowHandlers = Pick<ObjectTableProps, 'onToggle' | 'onOpenFolder' | 'onPreview' | 'onMenu'>;

interface RowProps {
  row: ObjectRow;
  index: number;
  selected: boolean;
  /** The row's folder below the searched one, for found objects; else empty. */
  folder: string;
  handlers: RowHandlers;
}

const ObjectTableRow = memo(
  function ObjectTableRow({ row, index, selected, folder, handlers }: RowProps) {
    const t = useT();
    const kind = row.isFolder ? null : previewKind(row.name);
    const ext = row.isFolder ? '' : extensionOf(row.name);
    const stop = (e: MouseEvent) => e.stopPropagation();
    return (
      <>
        <td className="number">{index + 1}</td>
        <td className="check" onClick={stop}>
          <Checkbox
            size="small"
            disableRipple
            checked={selected}
            onChange={() => handlers.onToggle(row.key)}
            slotProps={{ input: { 'aria-label': t('Select {name}', { name: row.key }) } }}
          />
        </td>
        <td>
          <RowIcon row={row} />
        </td>
        <td className="name">
          {row.isFolder ? (
            <span role="link" tabIndex={0} className="folder" onClick={() => handlers.onOpenFolder(row.key)}>
              {row.name}/
            </span>
          ) : (
            <>
              {folder ? <span className="path">{folder}</span> : null}
              <span>{row.name}</span>
              {ext ? (
                <span className="badge">{ext.toUpperCase()}</span>
              ) : null}
            </>
          )}
        </td>
        <td>{row.isFolder ? '—' : formatSize(row.size)}</td>
        <td>{row.modified || '—'}</td>
        <td className="actions" onClick={stop}>
          {row.isFolder ? (
            <RowTooltip title={t('Open')}>
              <IconButton size="small" disableRipple aria-label={t('Open')} onClick={() => handlers.onOpenFolder(row.key)}>
                <FolderOpenIcon fontSize="small" />
              </IconButton>
            </RowTooltip>
          ) : null}
          {kind && kind !== 'binary' ? (
            <RowTooltip title={t('Preview')}>
              <IconButton size="small" disableRipple aria-label={t('Preview')} onClick={() => handlers.onPreview(row, false)}>
                <VisibilityIcon fontSize="small" />
              </IconButton>
            </RowTooltip>
          ) : null}
          {kind === 'text' ? (
            <RowTooltip title={t('Edit')}>
              <IconButton size="small" disableRipple aria-label={t('Edit')} onClick={() => handlers.onPreview(row, true)}>
                <EditIcon fontSize="small" />
              </IconButton>
            </RowTooltip>
          ) : null}
          <IconButton
            size="small"
            disableRipple
            aria-label={t('Actions for {name}', { name: row.name })}
            onClick={(e) => handlers.onMenu(row, e.currentTarget)}
          >
            <MoreVertIcon fontSize="small" />
          </IconButton>
        </td>
      </>
    );
  },
  (a, b) =>
    a.selected === b.selected &&
    a.row.key === b.row.key &&
    a.index === b.index &&
    a.folder === b.folder &&
    a.row.size === b.row.size &&
    a.row.modifiedTimestamp === b.row.modifiedTimestamp &&
    // The date's text changes with the interface language.
    a.row.modified === b.row.modified,
);

/** Where below the searched folder a found object lies: "" at its level, else "a/b/". */
function foundFolder(row: ObjectRow, prefix: string): string {
  const folder = row.key.slice(0, row.key.length - row.name.length);
  return folder.startsWith(prefix) ? folder.slice(prefix.length) : folder;
}

/** A translated count text with its number in bold: the number's place is marked by a NUL. */
function emphasised(text: string, value: string) {
  const [before, after] = text.split('\u0000');
  return (
    <span>
      {before}
      <b>{value}</b>
      {after}
    </span>
  );
}

// Body rows are plain table elements styled once from the table: thousands of rows pass
// through it while it scrolls, so each must cost little to mount.
const BODY_STYLE = {
  tableLayout: 'fixed',
  userSelect: 'none',
  '& tbody td': (theme: Theme) => ({
    ...theme.typography.body2,
    padding: '4px 16px',
    height: 33,
    boxSizing: 'border-box',
    borderBottom: `1px solid ${theme.palette.divider}`,
    verticalAlign: 'middle',
  }),
  '& tbody td.number': { color: 'text.secondary' },
  '& tbody td.check': { padding: '0 4px' },
  '& tbody td.name': { overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' },
  '& tbody td.actions': { textAlign: 'right', whiteSpace: 'nowrap', padding: '0 8px' },
  '& tbody .folder': { fontWeight: 700, cursor: 'pointer' },
  '& tbody .path': { color: 'text.secondary' },
  '& tbody .badge': (theme: Theme) => ({
    marginLeft: '8px',
    padding: '1px 6px',
    borderRadius: '4px',
    fontSize: 10,
    backgroundColor: theme.palette.action.selected,
    color: theme.palette.text.secondary,
  }),
  '& tbody tr:hover': (theme: Theme) => ({ backgroundColor: theme.palette.action.hover }),
  '& tbody tr.selected': (theme: Theme) => ({ backgroundColor: theme.palette.action.selected }),
} as const;

const NO_DOUBLE_CLICK = 'button, input, label, a, [role="link"]';

export function ObjectTable(props: ObjectTableProps) {
  const t = useT();
  const language = useLanguage();
  const { rows, selected, sortField, sortDirection, isLoading, hasMore, focusedKey } = props;
  const virtuoso = useRef<TableVirtuosoHandle>(null);
  const scrolledTo = useRef<string | null>(null);
  // Rows re-render only for their own data: they call the page through this stable object.
  const latest = useRef(props);
  latest.current = props;
  const handlers = useMemo<RowHandlers>(
    () => ({
      onToggle: (key) => latest.current.onToggle(key),
      onOpenFolder: (key) => latest.current.onOpenFolder(key),
      onPreview: (row, edit) => latest.current.onPreview(row, edit),
      onMenu: (row, anchor) => latest.current.onMenu(row, anchor),
    }),
    [],
  );

  useEffect(() => {
    if (!focusedKey || isLoading || scrolledTo.current === focusedKey) return;
    const index = rows.findIndex((r) => r.key === focusedKey);
    if (index < 0) return;
    scrolledTo.current = focusedKey;
    virtuoso.current?.scrollToIndex({ index, align: 'center' });
  }, [focusedKey, isLoading, rows]);

  const allSelected = rows.length > 0 && rows.every((r) => selected.has(r.key));
  const someSelected = !allSelected && rows.some((r) => selected.has(r.key));
  const arrow = (field: SortField) => (sortField === field ? (sortDirection === 'asc' ? ' ↑' : ' ↓') : '');
  const header = (field: SortField, label: string, width?: number) => (
    <TableCell sx={{ width, cursor: 'pointer', fontWeight: 700 }} onClick={() => props.onSort(field)}>
      {t(label)}
      {arrow(field)}
    </TableCell>
  );

  const count = rows.length;
  const folders = rows.filter((r) => r.isFolder).length;
  const files = count - folders;
  const number = (value: number) => value.toLocaleString(localeTag(language));
  const empty = isLoading ? t('Loading...') : hasMore ? t('More results are available. Load the next page.') : t('Empty folder');

  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', flex: 1, minHeight: 0 }}>
      {/* Room for the heading and three rows at least, which the page keeps beside an open transfer list at 800x600. */}
      <Paper variant="outlined" sx={{ flex: 1, minHeight: 160, display: 'flex', flexDirection: 'column' }}>
        {isLoading || rows.length === 0 ? (
          <Box sx={{ p: 4, textAlign: 'center' }}>
            <Typography color="text.secondary">{empty}</Typography>
          </Box>
        ) : (
          <TableVirtuoso
            ref={virtuoso}
            style={{ flex: 1 }}
            data={rows}
            components={COMPONENTS}
            overscan={20 * 33}
            increaseViewportBy={{ top: 100, bottom: 100 }}
            computeItemKey={(_, row) => row.key}
            endReached={() => props.onEndReached()}
            context={{ props, selected }}
            fixedHeaderContent={() => (
              <TableRow sx={{ bgcolor: 'background.paper' }}>
                <TableCell sx={{ width: 56 }}>#</TableCell>
                <TableCell padding="none" sx={{ width: 48, px: 0.5 }}>
                  <Checkbox
                    size="small"
                    checked={allSelected}
                    indeterminate={someSelected}
                    onChange={() => props.onToggleAll()}
                    slotProps={{ input: { 'aria-label': t('Select all objects') } }}
                  />
                </TableCell>
                <TableCell sx={{ width: 40 }} />
                {header('name', msg('Name'))}
                {header('size', msg('Size'), 110)}
                {header('date', msg('Modified'), 160)}
                <TableCell sx={{ width: 140 }} align="right">
                  {t('Actions')}
                </TableCell>
              </TableRow>
            )}
            itemContent={(index, row) => (
              <ObjectTableRow
                row={row}
                index={index}
                selected={selected.has(row.key)}
                folder={props.searchPrefix != null ? foundFolder(row, props.searchPrefix) : ''}
                handlers={handlers}
              />
            )}
          />
        )}
      </Paper>
      <Typography variant="body2" color="text.secondary" sx={{ mt: 1 }} data-testid="listing-footer">
        {emphasised(count === 1 ? t('{count} item visible', { count: '\u0000' }) : t('{count} items visible', { count: '\u0000' }), number(count))}
        {' · '}
        {emphasised(folders === 1 ? t('{count} folder', { count: '\u0000' }) : t('{count} folders', { count: '\u0000' }), number(folders))}
        {' · '}
        {emphasised(files === 1 ? t('{count} file', { count: '\u0000' }) : t('{count} files', { count: '\u0000' }), number(files))}
      </Typography>
    </Box>
  );
}

interface RowContext {
  props: ObjectTableProps;
  selected: Set<string>;
}

const COMPONENTS: TableComponents<ObjectRow, RowContext> = {
  Table: (props) => <Table {...props} size="small" stickyHeader sx={BODY_STYLE} />,
  TableHead: forwardRef<HTMLTableSectionElement, HTMLAttributes<HTMLTableSectionElement>>((props, ref) => (
    <TableHead {...props} ref={ref} />
  )),
  TableBody: forwardRef<HTMLTableSectionElement, HTMLAttributes<HTMLTableSectionElement>>((props, ref) => (
    <TableBody {...props} ref={ref} />
  )),
  TableRow: ({ item, context, ...rest }) => {
    const selected = context?.selected.has(item.key) ?? false;
    const handlers = context!.props;
    return (
      <tr
        {...rest}
        className={selected ? 'selected' : undefined}
        data-key={item.key}
        onDoubleClick={(e) => {
          if ((e.target as HTMLElement).closest(NO_DOUBLE_CLICK)) return;
          if (item.isFolder) handlers.onOpenFolder(item.key);
          else if (previewKind(item.name) !== 'binary') handlers.onPreview(item, false);
          else handlers.onProperties(item);
        }}
        onContextMenu={(e) => {
          e.preventDefault();
          handlers.onMenu(item, null, { top: e.clientY, left: e.clientX });
        }}
      />
    );
  },
};
