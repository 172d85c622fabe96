import ClearIcon from '@mui/icons-material/Clear';
import SearchIcon from '@mui/icons-material/Search';
import { IconButton, InputAdornment, TextField, Tooltip } from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate, useSearchParams } from 'react-router-dom';
import { useT } from '../i18n';
import { addressText, bucketRoute, parseS3Address, resolveRegion, searchFolder } from '../lib/s3Address';
import { useAppStore } from '../stores/appStore';
import { useHistoryStore } from '../stores/historyStore';
import { activeProfile } from '../stores/profileStore';
import { openLocation } from './navigation';

/** Where Enter in the search box leads: a bucket location for an address, else a search. */
export function searchTarget(
  text: string,
  discoveredRegions: Record<string, string>,
  profileRegion: string | null | undefined,
): { kind: 'bucket'; path: string; bucket: string; recent: string } | { kind: 'search'; path: string } {
  const address = parseS3Address(text, true);
  if (!address) return { kind: 'search', path: `/search?q=${encodeURIComponent(text)}` };
  const folder = searchFolder(address.path);
  const region = resolveRegion(address, discoveredRegions, profileRegion);
  return {
    kind: 'bucket',
    path: bucketRoute(address.bucket, region, folder),
    bucket: address.bucket,
    recent: addressText(address, folder),
  };
}

export function SearchBox() {
  const t = useT();
  const navigate = useNavigate();
  const location = useLocation();
  const [params] = useSearchParams();
  const routeQuery = location.pathname === '/search' ? (params.get('q') ?? '') : '';
  const [focused, setFocused] = useState(false);
  const [text, setText] = useState(routeQuery);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!focused) setText(routeQuery);
  }, [routeQuery, focused]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.metaKey || e.ctrlKey;
      const key = e.key.toLowerCase();
      if (mod && ((key === 'k' && !e.shiftKey) || (key === 'p' && e.shiftKey))) {
        e.preventDefault();
        input.current?.focus();
        input.current?.select();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const submit = () => {
    const trimmed = text.trim();
    if (!trimmed) return;
    const profile = activeProfile();
    const target = searchTarget(trimmed, useAppStore.getState().discoveredRegions, profile?.region);
    if (target.kind === 'bucket') {
      useHistoryStore.getState().addPath(target.recent, profile?.id ?? null);
      openLocation(navigate, target.path, target.bucket, 'bucket');
    } else {
      openLocation(navigate, target.path, trimmed, 'search', 'search');
    }
    input.current?.blur();
  };

  return (
    <TextField
      inputRef={input}
      size="small"
      value={text}
      placeholder={t('Search files in all buckets…')}
      onFocus={() => setFocused(true)}
      onBlur={() => setFocused(false)}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') submit();
        if (e.key === 'Escape') input.current?.blur();
      }}
      sx={{ flex: 1, maxWidth: 450, bgcolor: 'background.paper', borderRadius: 1 }}
      slotProps={{
        htmlInput: { 'aria-label': t('Search files in all buckets'), spellCheck: false },
        input: {
          startAdornment: (
            <InputAdornment position="start">
              <SearchIcon fontSize="small" />
            </InputAdornment>
          ),
          endAdornment:
            focused && text ? (
              <InputAdornment position="end">
                <Tooltip title={t('Clear')}>
                  <IconButton size="small" onMouseDown={(e) => e.preventDefault()} onClick={() => setText('')}>
                    <ClearIcon fontSize="small" />
                  </IconButton>
                </Tooltip>
              </InputAdornment>
            ) : null,
        },
      }}
    />
  );
}
