import ClearIcon from '@mui/icons-material/Clear';
import ErrorOutlineIcon from '@mui/icons-material/ErrorOutline';
import InfoOutlinedIcon from '@mui/icons-material/InfoOutlined';
import LightbulbOutlinedIcon from '@mui/icons-material/LightbulbOutlined';
import MenuBookIcon from '@mui/icons-material/MenuBook';
import {
  Box,
  Button,
  Chip,
  Dialog,
  DialogActions,
  DialogContent,
  IconButton,
  InputAdornment,
  Link,
  List,
  ListItemButton,
  ListSubheader,
  Paper,
  Stack,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableRow,
  TextField,
  Tooltip,
  Typography,
  useMediaQuery,
  useTheme,
} from '@mui/material';
import { Fragment, type ReactNode, useEffect, useMemo, useRef, useState } from 'react';
import { type Language, msg, translate, useLanguage, useT } from '../i18n';
import { getShell } from '../lib/shell';
import { useAppVersion } from '../lib/useAppVersion';
import { useGuideStore } from '../stores/guideStore';
import { guideFor, guideImage, guideSections } from './index';
import type { Block, CalloutKind, Chapter, Inline, Section } from './parse';
import { searchGuide } from './search';

// Only these open outside the application; any other scheme in a guide link is ignored.
const OUTSIDE_SCHEMES = ['https:', 'mailto:'];

export function openOutside(target: string): void {
  let scheme: string;
  try {
    scheme = new URL(target).protocol;
  } catch {
    return;
  }
  if (!OUTSIDE_SCHEMES.includes(scheme)) return;
  getShell()
    .then((shell) => shell.openExternal(target))
    .catch((error: unknown) => console.error('Could not open the link:', error));
}

interface RenderContext {
  language: Language;
  navigate(id: string): void;
  showPicture(picture: { src: string; caption: string }): void;
}

function renderInline(nodes: Inline[], ctx: RenderContext): ReactNode {
  return nodes.map((node, i) => {
    switch (node.kind) {
      case 'text':
        return <Fragment key={i}>{node.text}</Fragment>;
      case 'strong':
        return <strong key={i}>{renderInline(node.children, ctx)}</strong>;
      case 'em':
        return <em key={i}>{renderInline(node.children, ctx)}</em>;
      case 'code':
        return (
          <Box key={i} component="code" sx={{ fontFamily: 'Roboto Mono, monospace', fontSize: '0.9em', px: 0.5, borderRadius: 0.5, bgcolor: 'action.hover' }}>
            {node.text}
          </Box>
        );
      case 'ui':
        return (
          <Box
            key={i}
            component="span"
            data-ui-text={node.text}
            sx={{ border: 1, borderColor: 'divider', borderRadius: 1, px: 0.5, fontSize: '0.92em', fontWeight: 500, whiteSpace: 'nowrap' }}
          >
            {translate(ctx.language, node.text, node.values)}
          </Box>
        );
      case 'keys':
        return (
          <Box key={i} component="span" sx={{ whiteSpace: 'nowrap' }}>
            {node.keys.map((key, k) => (
              <Fragment key={k}>
                {k > 0 ? '+' : null}
                <Box component="kbd" sx={{ fontFamily: 'Roboto Mono, monospace', fontSize: '0.85em', border: 1, borderColor: 'divider', borderBottomWidth: 2, borderRadius: 0.75, px: 0.6, mx: 0.25 }}>
                  {key}
                </Box>
              </Fragment>
            ))}
          </Box>
        );
      case 'link': {
        const inside = node.target.startsWith('#');
        return (
          <Link
            key={i}
            href={node.target}
            onClick={(event) => {
              event.preventDefault();
              if (inside) ctx.navigate(node.target.slice(1));
              else openOutside(node.target);
            }}
          >
            {renderInline(node.children, ctx)}
          </Link>
        );
      }
    }
  });
}

const CALLOUTS: Record<CalloutKind, { label: string; color: 'success' | 'info' | 'warning'; icon: ReactNode }> = {
  tip: { label: msg('Tip'), color: 'success', icon: <LightbulbOutlinedIcon fontSize="small" /> },
  note: { label: msg('Note'), color: 'info', icon: <InfoOutlinedIcon fontSize="small" /> },
  warning: { label: msg('Important'), color: 'warning', icon: <ErrorOutlineIcon fontSize="small" /> },
};

function GuideBlocks({ blocks, ctx }: { blocks: Block[]; ctx: RenderContext }) {
  const t = useT();
  return blocks.map((block, i) => {
    switch (block.kind) {
      case 'paragraph':
        return <Typography key={i} sx={{ my: 1.25, lineHeight: 1.7 }}>{renderInline(block.content, ctx)}</Typography>;
      case 'heading':
        return <Typography key={i} variant="h6" component="h3" sx={{ mt: 3, mb: 1 }}>{renderInline(block.content, ctx)}</Typography>;
      case 'list': {
        const Tag = block.ordered ? 'ol' : 'ul';
        return (
          <Box key={i} component={Tag} start={block.ordered ? block.start : undefined} sx={{ pl: 3, my: 1, '& > li > p:first-of-type': { mt: 0.25 } }}>
            {block.items.map((item, k) => (
              <li key={k}>
                <GuideBlocks blocks={item} ctx={ctx} />
              </li>
            ))}
          </Box>
        );
      }
      case 'table':
        return (
          <Box key={i} sx={{ overflowX: 'auto', my: 2 }}>
            <Table size="small">
              <TableHead>
                <TableRow>
                  {block.header.map((cell, k) => (
                    <TableCell key={k} sx={{ fontWeight: 700 }}>{renderInline(cell, ctx)}</TableCell>
                  ))}
                </TableRow>
              </TableHead>
              <TableBody>
                {block.rows.map((row, r) => (
                  <TableRow key={r}>
                    {row.map((cell, k) => (
                      <TableCell key={k}>{renderInline(cell, ctx)}</TableCell>
                    ))}
                  </TableRow>
                ))}
              </TableBody>
            </Table>
          </Box>
        );
      case 'code':
        return (
          <Box key={i} component="pre" sx={{ fontFamily: 'Roboto Mono, monospace', fontSize: 13, overflowX: 'auto', p: 1.5, borderRadius: 1, bgcolor: 'action.hover' }}>
            {block.text}
          </Box>
        );
      case 'image': {
        const src = guideImage(ctx.language, block.name);
        return (
          <Box key={i} component="figure" sx={{ mx: 0, my: 2 }}>
            <Tooltip describeChild title={t('Click the picture to see it full size')}>
              <Box
                component="img"
                src={src}
                alt={block.caption}
                loading="lazy"
                onClick={() => ctx.showPicture({ src, caption: block.caption })}
                sx={{ maxWidth: '100%', border: 1, borderColor: 'divider', borderRadius: 1, cursor: 'zoom-in' }}
              />
            </Tooltip>
            <Typography component="figcaption" variant="body2" color="text.secondary">{block.caption}</Typography>
          </Box>
        );
      }
      case 'callout': {
        const kind = CALLOUTS[block.type];
        return (
          <Paper key={i} variant="outlined" role="note" sx={{ my: 2, px: 2, py: 1, borderLeft: 4, borderLeftColor: `${kind.color}.main` }}>
            <Stack direction="row" spacing={1} alignItems="center" sx={{ color: `${kind.color}.main`, fontWeight: 700 }}>
              {kind.icon}
              <span>{t(kind.label)}</span>
            </Stack>
            <GuideBlocks blocks={block.blocks} ctx={ctx} />
          </Paper>
        );
      }
    }
  });
}

function Contents({
  chapters,
  current,
  onOpen,
  query,
  setQuery,
}: {
  chapters: Chapter[];
  current: Section;
  onOpen(id: string): void;
  query: string;
  setQuery(query: string): void;
}) {
  const t = useT();
  const results = useMemo(
    () => (query.trim() ? searchGuide(chapters, query, (text, values) => t(text, values)) : null),
    [chapters, query, t],
  );
  return (
    <Box component="nav" aria-label={t('Contents')}>
      <TextField
        size="small"
        fullWidth
        value={query}
        onChange={(event) => setQuery(event.target.value)}
        placeholder={t('Search the guide')}
        slotProps={{
          htmlInput: { 'aria-label': t('Search the guide'), spellCheck: false },
          input: {
            endAdornment: query ? (
              <InputAdornment position="end">
                <IconButton size="small" aria-label={t('Clear')} onClick={() => setQuery('')}>
                  <ClearIcon fontSize="small" />
                </IconButton>
              </InputAdornment>
            ) : null,
          },
        }}
      />
      {results ? (
        <>
          <Typography variant="body2" color="text.secondary" sx={{ mt: 1.5 }}>
            {t('{count} result(s)', { count: results.length })}
          </Typography>
          {results.length === 0 ? (
            <Typography variant="body2" sx={{ mt: 1 }}>{t('No section matches "{query}".', { query: query.trim() })}</Typography>
          ) : (
            <List dense>
              {results.map(({ section, snippet }) => (
                <ListItemButton
                  key={section.id}
                  selected={section.id === current.id}
                  aria-current={section.id === current.id ? 'page' : undefined}
                  onClick={() => onOpen(section.id)}
                  sx={{ display: 'block' }}
                >
                  <Typography variant="body2" sx={{ fontWeight: 700 }}>
                    {`${section.number} ${section.title}`}
                  </Typography>
                  <Typography variant="caption" color="text.secondary">{snippet}</Typography>
                </ListItemButton>
              ))}
            </List>
          )}
        </>
      ) : (
        <List dense>
          {chapters.map((chapter) => (
            <Fragment key={chapter.id}>
              <ListSubheader disableSticky sx={{ lineHeight: 2.2, mt: 1, bgcolor: 'transparent' }}>
                {`${chapter.number}. ${chapter.title}`}
              </ListSubheader>
              {chapter.sections.map((section) => {
                const here = section.id === current.id;
                return (
                  <ListItemButton
                    key={section.id}
                    selected={here}
                    aria-current={here ? 'page' : undefined}
                    onClick={() => onOpen(section.id)}
                    sx={{ pl: 3, fontWeight: here ? 700 : 400, fontSize: 14 }}
                  >
                    {`${section.number} ${section.title}`}
                  </ListItemButton>
                );
              })}
            </Fragment>
          ))}
        </List>
      )}
    </Box>
  );
}

function StepButton({ label, section, align, onOpen }: { label: string; section: Section; align: 'left' | 'right'; onOpen(id: string): void }) {
  return (
    <Button onClick={() => onOpen(section.id)} sx={{ display: 'block', textAlign: align, textTransform: 'none' }}>
      <Typography variant="caption" display="block">{label}</Typography>
      {`${section.number} ${section.title}`}
    </Button>
  );
}

/** The nearest ancestor that scrolls, so a new section starts at its top. */
function scrollingParent(node: HTMLElement | null): HTMLElement | null {
  for (let at = node?.parentElement ?? null; at; at = at.parentElement) {
    const { overflowY } = getComputedStyle(at);
    if (overflowY === 'auto' || overflowY === 'scroll') return at;
  }
  return null;
}

export function GuidePage() {
  const t = useT();
  const language = useLanguage();
  const theme = useTheme();
  const wide = useMediaQuery(theme.breakpoints.up('md'));
  const version = useAppVersion();
  const stored = useGuideStore((s) => s.section);
  const setSection = useGuideStore((s) => s.setSection);
  const [contentsOpen, setContentsOpen] = useState(false);
  // Kept here so folding the contents away on a narrow window keeps the search.
  const [query, setQuery] = useState('');
  const [picture, setPicture] = useState<{ src: string; caption: string } | null>(null);
  const article = useRef<HTMLElement>(null);

  const chapters = guideFor(language);
  const sections = guideSections(chapters);
  const index = Math.max(0, sections.findIndex((s) => s.id === stored));
  const current = sections[index];
  const chapter = chapters.find((c) => c.id === current.chapterId)!;
  const previous = sections[index - 1];
  const next = sections[index + 1];

  const open = (id: string) => {
    if (!sections.some((s) => s.id === id)) return;
    setSection(id);
    setContentsOpen(false);
  };

  useEffect(() => {
    const scroller = scrollingParent(article.current);
    if (scroller) scroller.scrollTop = 0;
  }, [current.id]);

  const ctx: RenderContext = { language, navigate: open, showPicture: setPicture };
  const contents = <Contents chapters={chapters} current={current} onOpen={open} query={query} setQuery={setQuery} />;

  return (
    <Box sx={{ p: { xs: 2, md: 3 }, maxWidth: 1240, mx: 'auto' }}>
      <Stack direction="row" spacing={1.5} alignItems="center" sx={{ flexWrap: 'wrap', rowGap: 1 }}>
        <MenuBookIcon color="primary" />
        <Box sx={{ flexGrow: 1 }}>
          <Typography variant="h5" component="h1" sx={{ fontWeight: 700 }}>{t('User guide')}</Typography>
          <Typography color="text.secondary">{t('Every part of the app, step by step, with pictures.')}</Typography>
        </Box>
        {version.state === 'ready' ? <Chip size="small" label={t('Guide for version {version}', { version: version.version })} /> : null}
        {wide ? null : (
          <Button variant={contentsOpen ? 'contained' : 'outlined'} aria-expanded={contentsOpen} onClick={() => setContentsOpen((o) => !o)}>
            {t('Contents')}
          </Button>
        )}
      </Stack>
      <Box sx={{ display: 'flex', gap: 3, mt: 2, alignItems: 'flex-start' }}>
        {wide ? (
          <Box sx={{ width: 290, flexShrink: 0, position: 'sticky', top: 0, maxHeight: 'calc(100vh - 160px)', overflowY: 'auto' }}>{contents}</Box>
        ) : null}
        <Box sx={{ flex: 1, minWidth: 0 }}>
          {!wide && contentsOpen ? <Paper variant="outlined" sx={{ p: 1.5, mb: 2 }}>{contents}</Paper> : null}
          <Box component="article" ref={article} lang={language} sx={{ maxWidth: 820 }}>
            <Typography variant="overline" color="text.secondary">
              {`${chapter.number}. ${chapter.title}`}
            </Typography>
            <Typography variant="h4" component="h2" sx={{ fontWeight: 700, mb: 1 }}>
              {`${current.number} ${current.title}`}
            </Typography>
            <GuideBlocks blocks={current.blocks} ctx={ctx} />
            <Stack component="nav" aria-label={t('Previous and next section')} direction="row" spacing={2} sx={{ mt: 4, pt: 2, borderTop: 1, borderColor: 'divider' }}>
              {previous ? <StepButton label={t('Previous')} section={previous} align="left" onOpen={open} /> : null}
              <Box sx={{ flex: 1 }} />
              {next ? <StepButton label={t('Next')} section={next} align="right" onOpen={open} /> : null}
            </Stack>
          </Box>
        </Box>
      </Box>
      <Dialog open={picture !== null} onClose={() => setPicture(null)} maxWidth={false}>
        <DialogContent sx={{ maxHeight: '90vh', overflow: 'auto', p: 1 }}>
          {picture ? <img src={picture.src} alt={picture.caption} style={{ display: 'block', maxWidth: 'none' }} /> : null}
        </DialogContent>
        <DialogActions>
          <Typography variant="body2" color="text.secondary" sx={{ flex: 1, px: 1 }}>{picture?.caption}</Typography>
          <Button onClick={() => setPicture(null)}>{t('Close')}</Button>
        </DialogActions>
      </Dialog>
    </Box>
  );
}

export default GuidePage;
