import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vite';

// The application's version as the splash page shows it; keep it equal to the program's.
const BRIVEX_VERSION = '0.3.3';

export default defineConfig({
  plugins: [svelte()],
  define: {
    __BRIVEX_VERSION__: JSON.stringify(BRIVEX_VERSION),
  },
  // The program's development build loads its pages from here.
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rolldownOptions: {
      input: {
        main: 'index.html',
        splash: 'splash.html',
      },
    },
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
  },
});
