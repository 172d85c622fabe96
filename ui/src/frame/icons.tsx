import CloudIcon from '@mui/icons-material/Cloud';
import DownloadIcon from '@mui/icons-material/Download';
import HistoryIcon from '@mui/icons-material/History';
import HomeIcon from '@mui/icons-material/Home';
import MenuBookIcon from '@mui/icons-material/MenuBook';
import SearchIcon from '@mui/icons-material/Search';
import SettingsIcon from '@mui/icons-material/Settings';
import StarIcon from '@mui/icons-material/Star';
import SyncIcon from '@mui/icons-material/Sync';
import UploadIcon from '@mui/icons-material/Upload';
import type { SvgIconProps } from '@mui/material';

const ICONS: Record<string, typeof CloudIcon> = {
  home: HomeIcon,
  star: StarIcon,
  recent: HistoryIcon,
  upload: UploadIcon,
  download: DownloadIcon,
  settings: SettingsIcon,
  sync: SyncIcon,
  search: SearchIcon,
  guide: MenuBookIcon,
};

/** A tab's icon by name; names without their own icon show a cloud. */
export function TabIcon({ name, ...props }: { name: string } & SvgIconProps) {
  const Icon = ICONS[name] ?? CloudIcon;
  return <Icon {...props} />;
}
