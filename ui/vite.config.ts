import { createLogger, defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { brotliCompressSync, constants } from 'node:zlib';

// The page's scripts (its bundle and the map library's worker) together, Brotli-compressed as the
// executable stores them, stay under this; a build over it fails.
export const SCRIPT_BUDGET_BYTES = 1.5 * 1024 * 1024;

// Prints what the page's code costs once packed: the executable stores every file Brotli-compressed.
function brotliSize(): Plugin {
  return {
    name: 'vantrel-brotli-size',
    apply: 'build',
    generateBundle(_options, bundle) {
      let total = 0;
      let scripts = 0;
      for (const file of Object.values(bundle)) {
        if (!/\.(js|css|html)$/.test(file.fileName)) continue;
        const body = file.type === 'chunk' ? file.code : file.source;
        const size = brotliCompressSync(Buffer.from(body), { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
        total += size;
        if (file.fileName.endsWith('.js')) scripts += size;
        this.info(`brotli ${file.fileName}: ${(size / 1024).toFixed(1)} kB`);
      }
      console.log(`\nBrotli size of the page's code (js, css, html): ${(total / 1024).toFixed(1)} kB`);
      if (scripts > SCRIPT_BUDGET_BYTES)
        this.error(
          `The page's scripts are ${(scripts / 1024).toFixed(1)} kB once Brotli-compressed, over the budget of ${SCRIPT_BUDGET_BYTES / 1024} kB.`,
        );
    },
  };
}

// A build that warns fails at its end, after every warning is printed: a warning is mended where
// it starts (or, where it is wrong, silenced at its line saying why), so none piles up. Vite,
// Rollup and the plugins warn through the logger; the Svelte compiler through `onwarn`.
const warnings: string[] = [];
const logger = createLogger();
const loggerWarn = logger.warn.bind(logger);
logger.warn = (msg, options) => {
  warnings.push(msg);
  loggerWarn(msg, options);
};
logger.warnOnce = (msg, options) => {
  if (warnings.includes(msg)) return;
  logger.warn(msg, options);
};
function failOnWarnings(): Plugin {
  return {
    name: 'vantrel-no-warnings',
    apply: 'build',
    closeBundle() {
      if (warnings.length)
        this.error(`The page's build printed ${warnings.length} warning${warnings.length === 1 ? '' : 's'} (above); mend ${warnings.length === 1 ? 'it' : 'them'}.`);
    },
  };
}

export default defineConfig({
  customLogger: logger,
  plugins: [
    tailwindcss(),
    svelte({
      // Those of the dependencies' components the default handler leaves out, and so do we.
      onwarn(warning, handler) {
        if (!warning.filename?.includes('node_modules')) warnings.push(warning.message);
        handler?.(warning);
      },
    }),
    brotliSize(),
    failOnWarnings(),
  ],
  base: '/',
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    // The map library alone is a megabyte minified. The page is packed into the executable and
    // read from memory, so what counts is the Brotli budget above, not the size of one chunk.
    chunkSizeWarningLimit: 1536,
    rollupOptions: {
      output: {
        // The map library's worker is served as a script of its own (the asset table's "maplibre-gl-worker-<hash>.js").
        assetFileNames: (asset) =>
          (asset.names ?? []).some((n) => n.startsWith('maplibre-gl-worker')) ? 'assets/maplibre-gl-worker-[hash].js' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // The screen tests compile Svelte components on first use, which takes long on a busy machine.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
