/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';

export default defineConfig({
  plugins: [react()],
  // The page is served from the root of the embedded-asset scheme.
  base: '/',
  // Everything the page needs comes through the bundle; no copied public files.
  publicDir: false,
  // The Markdown worker is a module, like the page's own scripts. It has no
  // document: the character-reference decoder's browser build decodes through
  // one, so the worker gets its build for workers.
  worker: {
    format: 'es',
    plugins: () => [
      {
        name: 'decoder-without-document',
        enforce: 'pre',
        resolveId(id) {
          if (id === 'decode-named-character-reference') {
            return fileURLToPath(new URL('./node_modules/decode-named-character-reference/index.js', import.meta.url));
          }
          return null;
        },
      },
    ],
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The wordmarks must stay real files so the shell can serve them by path.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2020',
    sourcemap: false,
    chunkSizeWarningLimit: 800,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
    testTimeout: 20000,
  },
});
