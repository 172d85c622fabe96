import { Box, CircularProgress, Typography } from '@mui/material';
import { useEffect, useRef, useState } from 'react';
import { useT } from '../i18n';
import { errorMessage } from '../lib/shell';
import { loadEditor, type Monaco } from './editorLoader';

export interface CodeEditorProps {
  value: string;
  language: string;
  readOnly: boolean;
  dark: boolean;
  onChange(value: string): void;
}

export function CodeEditor({ value, language, readOnly, dark, onChange }: CodeEditorProps) {
  const t = useT();
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<Monaco>(null);
  const monacoRef = useRef<Monaco>(null);
  const changed = useRef(onChange);
  changed.current = onChange;
  const [error, setError] = useState<string | null>(null);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    let disposed = false;
    loadEditor()
      .then((monaco) => {
        if (disposed || !host.current) return;
        monacoRef.current = monaco;
        editor.current = monaco.editor.create(host.current, {
          value,
          language,
          readOnly,
          minimap: { enabled: true },
          scrollBeyondLastLine: false,
          fontSize: 14,
          wordWrap: 'on',
          automaticLayout: true,
          fontFamily: "'JetBrains Mono', 'Fira Code', monospace",
          padding: { top: 16, bottom: 16 },
          theme: dark ? 'vs-dark' : 'light',
        });
        editor.current.onDidChangeModelContent(() => changed.current(editor.current.getValue()));
        setReady(true);
      })
      .catch((failure) => !disposed && setError(errorMessage(failure)));
    return () => {
      disposed = true;
      editor.current?.getModel()?.dispose();
      editor.current?.dispose();
      editor.current = null;
    };
    // The editor is made once; later props are applied below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    editor.current?.updateOptions({ readOnly });
  }, [readOnly, ready]);
  useEffect(() => {
    monacoRef.current?.editor.setTheme(dark ? 'vs-dark' : 'light');
  }, [dark, ready]);
  useEffect(() => {
    const model = editor.current?.getModel();
    if (model && model.getValue() !== value) model.setValue(value);
  }, [value, ready]);
  useEffect(() => {
    const model = editor.current?.getModel();
    if (model) monacoRef.current.editor.setModelLanguage(model, language);
  }, [language, ready]);

  return (
    <Box sx={{ position: 'relative', flex: 1, minHeight: 300, height: '100%' }}>
      <Box ref={host} data-testid="code-editor" sx={{ position: 'absolute', inset: 0 }} />
      {!ready && !error ? (
        <Box sx={{ position: 'absolute', inset: 0, display: 'grid', placeItems: 'center' }}>
          <CircularProgress size={24} aria-label={t('Loading...')} />
        </Box>
      ) : null}
      {error ? (
        <Typography color="error" sx={{ p: 2 }}>
          {error}
        </Typography>
      ) : null}
    </Box>
  );
}
