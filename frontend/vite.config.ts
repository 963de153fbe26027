/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  // The page is served from the root of the embedded-asset scheme.
  base: '/',
  // Everything the page needs comes through the bundle; no copied public files.
  publicDir: false,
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
