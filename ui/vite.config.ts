/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Two HTML pages: the application and the page the shell serves for unknown paths.
export default defineConfig({
  plugins: [react()],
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
