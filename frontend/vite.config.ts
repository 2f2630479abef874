import { defineConfig } from 'vite';
import { debianFonts } from './build/fonts';

export default defineConfig({
  base: '/',
  plugins: [debianFonts()],
  build: {
    target: 'es2022',
    sourcemap: false,
    // The GUI embeds dist/ as it is; a fresh folder keeps stale screens out of it.
    emptyOutDir: true,
  },
  server: { host: '127.0.0.1', port: 4201, strictPort: true },
  preview: { host: '127.0.0.1', port: 4201, strictPort: true },
});
