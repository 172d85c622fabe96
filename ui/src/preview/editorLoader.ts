// The code editor comes from our own embedded copy under /monaco-editor/min/vs, loaded on first need.

export const EDITOR_BASE = '/monaco-editor/min/vs';

/* eslint-disable @typescript-eslint/no-explicit-any */
export type Monaco = any;

interface AmdRequire {
  (modules: string[], onLoad: (...modules: unknown[]) => void, onError?: (error: unknown) => void): void;
  config(options: unknown): void;
}

const MODE_OFF = {
  completionItems: false,
  hovers: false,
  documentSymbols: false,
  definitions: false,
  references: false,
  documentHighlights: false,
  rename: false,
  diagnostics: false,
  documentRangeFormattingEdits: false,
  signatureHelp: false,
  onTypeFormattingEdits: false,
  codeActions: false,
  inlayHints: false,
};

/** Objects are edited one at a time without a project around them: the script services only get in the way. */
export function switchOffScriptServices(monaco: Monaco): void {
  const typescript = monaco?.languages?.typescript ?? monaco?.typescript;
  typescript?.typescriptDefaults?.setModeConfiguration(MODE_OFF);
  typescript?.javascriptDefaults?.setModeConfiguration(MODE_OFF);
}

/**
 * In WebKit the editor prepares a clipboard write on every click and key press and cancels the
 * previous one; the web view never takes up the cancelled promise, so each click left an
 * unhandled rejection. Those rejections (the editor's "Canceled") are expected and dropped here.
 */
export function dropEditorCancellations(target: Window): void {
  target.addEventListener('unhandledrejection', (event) => {
    const reason = (event as PromiseRejectionEvent).reason as { name?: unknown } | null;
    if (reason && reason.name === 'Canceled') event.preventDefault();
  });
}

let loading: Promise<Monaco> | null = null;

function injectLoader(): Promise<AmdRequire> {
  return new Promise((resolve, reject) => {
    const existing = (window as unknown as { require?: AmdRequire }).require;
    if (existing?.config) {
      resolve(existing);
      return;
    }
    const script = document.createElement('script');
    script.src = `${EDITOR_BASE}/loader.js`;
    script.async = true;
    script.onload = () => {
      const amd = (window as unknown as { require?: AmdRequire }).require;
      if (amd?.config) resolve(amd);
      else reject(new Error('The code editor could not be loaded.'));
    };
    script.onerror = () => reject(new Error('The code editor could not be loaded.'));
    document.head.appendChild(script);
  });
}

export function loadEditor(): Promise<Monaco> {
  if (!loading) {
    loading = injectLoader()
      .then(
        (amd) =>
          new Promise<Monaco>((resolve, reject) => {
            amd.config({ paths: { vs: EDITOR_BASE } });
            amd(
              ['vs/editor/editor.main'],
              (main) => {
                const monaco = (window as unknown as { monaco?: Monaco }).monaco ?? main;
                switchOffScriptServices(monaco);
                dropEditorCancellations(window);
                resolve(monaco);
              },
              reject,
            );
          }),
      )
      .catch((error) => {
        loading = null;
        throw error;
      });
  }
  return loading;
}

export const preloadEditor = loadEditor;
