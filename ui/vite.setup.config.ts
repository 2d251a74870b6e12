import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// The installer's page (setup/ui), built with this folder's toolchain into three files
// ("index.html", "main.js", "style.css") and the window icon.
export default defineConfig({
  root: fileURLToPath(new URL('../setup/ui', import.meta.url)),
  publicDir: fileURLToPath(new URL('../setup/icons', import.meta.url)),
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: 'main.js',
        assetFileNames: 'style.css',
      },
    },
  },
});
