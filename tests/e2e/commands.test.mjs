// Every command the page's wrappers call is one the core registers, and no other page source
// names a command. The core's list comes from `vantrel-dev commands`.
//     node tests/e2e/commands.test.mjs [path/to/vantrel-dev]
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { assert, checks } from './harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const dev = resolve(process.argv[2] ?? join(root, 'build', 'vantrel-dev'));
const wrappers = join(root, 'ui', 'src', 'lib', 'api.ts');

// A wrapper is written together with its command: a control whose command is not built yet
// stays out of the page.
const { check, report } = checks();
const called = [...readFileSync(wrappers, 'utf8').matchAll(/invoke\(\s*'([a-z0-9_]+)'/g)].map((m) => m[1]);
const registered = new Set(execFileSync(dev, ['commands'], { encoding: 'utf8' }).split('\n').filter(Boolean));

await check('the core lists its commands', async () => assert(registered.size > 20, `only ${registered.size} commands listed`));

await check('every command a wrapper calls is registered', async () => {
  const missing = [...new Set(called)].filter((n) => !registered.has(n));
  assert(called.length > 20, `only ${called.length} wrappers found in ${wrappers}`);
  assert(missing.length === 0, `not registered: ${missing.join(', ')}`);
});

await check("the wrappers' table of arguments and answers names exactly the commands they call", async () => {
  const text = readFileSync(wrappers, 'utf8');
  const table = text.slice(text.indexOf('export interface Commands {'), text.indexOf('\n}\n', text.indexOf('export interface Commands {')));
  const rows = [...table.matchAll(/^  '?([a-z0-9_:|]+)'?: \{ args:/gm)].map((m) => m[1]);
  const calls = [...text.matchAll(/invoke\(\s*'([a-z0-9_:|]+)'/g)].map((m) => m[1]);
  const unused = rows.filter((n) => !calls.includes(n));
  const untyped = calls.filter((n) => !rows.includes(n));
  assert(rows.length > 20, `only ${rows.length} rows found in the table of ${wrappers}`);
  assert(unused.length === 0 && untyped.length === 0, `in the table but not called: ${unused.join(', ')}; called but not in the table: ${untyped.join(', ')}`);
});

await check('no page source outside the wrappers names a command', async () => {
  const files = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.(ts|svelte)$/.test(name) && !/\.test\.ts$/.test(name)) files.push(path);
    }
  };
  walk(join(root, 'ui', 'src'));
  const naming = files.filter((f) => f !== wrappers && /\binvoke(<[^>]*>)?\(\s*['"`]/.test(readFileSync(f, 'utf8')));
  assert(naming.length === 0, `commands named in ${naming.map((f) => relative(root, f)).join(', ')}`);
});

report();
