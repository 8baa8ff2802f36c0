import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

// The page is served from the executable under quorvelin://app/, so every asset
// path stays relative and nothing is fetched from elsewhere.
export default defineConfig({
  plugins: [preact()],
  base: './',
  build: {
    outDir: process.env.QV_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    target: 'es2021',
    modulePreload: { polyfill: false },
    sourcemap: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
    // The contrast test reads the style sheet's colours as text.
    css: { include: [/style\.css/] },
  },
});
