import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The page is embedded into the program and served from its own scheme, so every reference is
// an absolute path ("/assets/...") and nothing is inlined as a data: script.
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    outDir: 'dist',
    assetsInlineLimit: 0,
    target: 'es2022',
    rollupOptions: {
      // The dictionaries are loaded by language code (src/i18n/catalogue.js), an import whose
      // pattern also matches English, which the page's script holds from the start; English
      // staying in the main chunk is what is meant, so that one notice is not printed.
      onwarn(warning, warn) {
        const english_stays = /i18n\/en\.json is dynamically imported .* will not move module/;
        if (warning.plugin === 'vite:reporter' && english_stays.test(warning.message)) return;
        warn(warning);
      },
    },
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
});
