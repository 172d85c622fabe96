/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { cpSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// The code editor is served from our own files under /monaco-editor/min/vs; its translations stay out.
function editorAssets(): Plugin {
  const from = fileURLToPath(new URL('./node_modules/monaco-editor/min/vs', import.meta.url));
  const to = fileURLToPath(new URL('./out/monaco-editor/min/vs', import.meta.url));
  return {
    name: 'kel-editor-assets',
    apply: 'build',
    closeBundle() {
      cpSync(from, to, { recursive: true, filter: (source) => !source.includes('/nls/lang') });
    },
  };
}

// Two HTML pages: the application and the page the shell serves for unknown paths.
export default defineConfig({
  plugins: [react(), editorAssets()],
  base: '/',
  build: {
    outDir: 'out',
    emptyOutDir: true,
    rollupOptions: {
      input: { index: 'index.html', '404': '404.html' },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    testTimeout: 20000,
  },
});
