/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// One script, one style sheet, the font and the five pictures: the host packs exactly these.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    chunkSizeWarningLimit: 1024,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // A global stubbed by a test (navigator, WebSocket) is put back before the next test or file.
    unstubGlobals: true,
    // The files of a worker share one page environment and one copy of the libraries: setting
    // up both again for each file was half the suite's CPU. src/test/environment.ts puts the
    // page back between files and fails a file that leaves behind what it cannot put back.
    isolate: false,
    // A loaded two-core box is slow, not wrong: the longest cases (every setting of a page
    // written) took up to 34 s there.
    testTimeout: 120000,
    // One worker a CPU: the default leaves one CPU out, which on two runs the files one by one.
    maxWorkers: '100%',
    hookTimeout: 60000,
  },
});
