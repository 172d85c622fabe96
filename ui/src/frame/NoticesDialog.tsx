import { Box, Typography } from '@mui/material';
import { useEffect, useMemo, useState } from 'react';
import { BaseDialog } from '../components/BaseDialog';
import { useT } from '../i18n';

// Written into the embedded assets when the application is built.
export const NOTICES_PATH = '/open-source-notices.md';

type Notices = { state: 'loading' } | { state: 'ready'; text: string } | { state: 'failed' };

export interface NoticeBlock {
  kind: 'h1' | 'h2' | 'h3' | 'p' | 'pre';
  text: string;
}

/**
 * The notices file's Markdown, as the build writes it: headings, paragraphs and fenced licence
 * texts, whose fence is longer than any run of backticks inside. Nothing in it is taken as markup.
 */
export function noticeBlocks(markdown: string): NoticeBlock[] {
  const blocks: NoticeBlock[] = [];
  const lines = markdown.split('\n');
  let paragraph: string[] = [];
  const endParagraph = () => {
    if (paragraph.length > 0) blocks.push({ kind: 'p', text: paragraph.join(' ') });
    paragraph = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const fence = /^(`{3,})/.exec(line);
    if (fence) {
      endParagraph();
      const body: string[] = [];
      for (i++; i < lines.length && lines[i].trimEnd() !== fence[1]; i++) body.push(lines[i]);
      blocks.push({ kind: 'pre', text: body.join('\n') });
      continue;
    }
    const heading = /^(#{1,3}) (.*)$/.exec(line);
    if (heading) {
      endParagraph();
      blocks.push({ kind: (['h1', 'h2', 'h3'] as const)[heading[1].length - 1], text: heading[2] });
    } else if (line.trim() === '') endParagraph();
    else paragraph.push(line.trim());
  }
  endParagraph();
  return blocks;
}

const HEADING_VARIANT = { h1: 'h5', h2: 'h6', h3: 'subtitle1' } as const;

function NoticeText({ text }: { text: string }) {
  const blocks = useMemo(() => noticeBlocks(text), [text]);
  return (
    <Box>
      {blocks.map((block, i) =>
        block.kind === 'pre' ? (
          <Box
            key={i}
            component="pre"
            sx={{ mt: 0, mb: 2, p: 1, bgcolor: 'action.hover', borderRadius: 1, whiteSpace: 'pre-wrap', wordBreak: 'break-word', fontFamily: '"Roboto Mono", monospace', fontSize: 11 }}
          >
            {block.text}
          </Box>
        ) : block.kind === 'p' ? (
          <Typography key={i} variant="body2" sx={{ mb: 1 }}>
            {block.text}
          </Typography>
        ) : (
          <Typography key={i} variant={HEADING_VARIANT[block.kind]} component={block.kind} sx={{ mt: 2, mb: 1, fontWeight: 700 }}>
            {block.text}
          </Typography>
        ),
      )}
    </Box>
  );
}

/** The licences and copyright notices of the open-source software the application is built with. */
export function NoticesDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useT();
  const [notices, setNotices] = useState<Notices>({ state: 'loading' });
  useEffect(() => {
    if (!open) return undefined;
    let live = true;
    setNotices({ state: 'loading' });
    fetch(NOTICES_PATH)
      .then((answer) => {
        if (!answer.ok) throw new Error(`${NOTICES_PATH} answered ${answer.status}`);
        return answer.text();
      })
      .then((text) => live && setNotices({ state: 'ready', text }))
      .catch((error) => {
        console.error('Could not load the open-source notices:', error);
        if (live) setNotices({ state: 'failed' });
      });
    return () => {
      live = false;
    };
  }, [open]);
  return (
    <BaseDialog open={open} onClose={onClose} maxWidth="md" title={t('Open-source notices')}>
      {notices.state === 'loading' ? <Typography variant="body2">{t('Loading...')}</Typography> : null}
      {notices.state === 'failed' ? (
        <Typography variant="body2" color="error">
          {t('The open-source notices could not be loaded.')}
        </Typography>
      ) : null}
      {notices.state === 'ready' ? <NoticeText text={notices.text} /> : null}
    </BaseDialog>
  );
}
