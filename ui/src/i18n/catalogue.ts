import { backups } from './vi/backups';
import { browser } from './vi/browser';
import { buckets } from './vi/buckets';
import { collector } from './vi/collector';
import { common } from './vi/common';
import { frame } from './vi/frame';
import { guide } from './vi/guide';
import { home } from './vi/home';
import { images } from './vi/images';
import { objects } from './vi/objects';
import { profiles } from './vi/profiles';
import { reports } from './vi/reports';
import { settings } from './vi/settings';
import { transfers } from './vi/transfers';

// Groups merged in order; a key repeated in a later group takes that group's text.
export const VI_GROUPS: Record<string, string>[] = [
  common,
  frame,
  profiles,
  buckets,
  home,
  transfers,
  settings,
  browser,
  objects,
  backups,
  images,
  collector,
  reports,
  guide,
];

export const VI: Record<string, string> = Object.assign({}, ...VI_GROUPS);
