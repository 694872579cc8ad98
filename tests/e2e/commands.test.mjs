// Every command the page's wrappers call is one the core registers, with the same argument keys
// in the page's table as the core reads, and no other page source names a command; the page's
// delivery event kinds are the ones the core writes. The core's lists come from `vantrel-dev
// commands` (a name and its argument keys a line) and `vantrel-dev delivery-kinds`.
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
const listed = new Map(
  execFileSync(dev, ['commands'], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [name, ...keys] = line.split(' ');
      return [name, keys];
    }),
);
const registered = new Set(listed.keys());

// The table of commands in the wrappers' file: each row's name and the keys of its `args`
// object (none for `None`), read at the top level of that object.
function tableRows(text) {
  const start = text.indexOf('export interface Commands {');
  const table = text.slice(start, text.indexOf('\n}\n', start));
  return [...table.matchAll(/^  '?([a-z0-9_:|]+)'?: \{ args: /gm)].map((m) => {
    let at = m.index + m[0].length;
    if (table.startsWith('None', at)) return { name: m[1], keys: [] };
    assert(table[at] === '{', `the arguments of ${m[1]} are neither None nor an object`);
    const keys = [];
    let depth = 0;
    let member = '';
    for (; ; at++) {
      const c = table[at];
      if ('{[(<'.includes(c)) depth++;
      else if ('}])>'.includes(c)) depth--;
      if (depth === 0) break;
      if (depth === 1 && (c === ';' || c === '{')) {
        if (member.trim()) keys.push(member.trim());
        member = '';
      } else if (depth === 1) member += c;
    }
    if (member.trim()) keys.push(member.trim());
    return { name: m[1], keys: keys.map((k) => k.match(/^'?([A-Za-z0-9_]+)'?\??:/)?.[1] ?? `(unread: ${k})`) };
  });
}

await check('the core lists its commands', async () => assert(registered.size > 20, `only ${registered.size} commands listed`));

await check('every command a wrapper calls is registered', async () => {
  const missing = [...new Set(called)].filter((n) => !registered.has(n));
  assert(called.length > 20, `only ${called.length} wrappers found in ${wrappers}`);
  assert(missing.length === 0, `not registered: ${missing.join(', ')}`);
});

await check("the wrappers' table of arguments and answers names exactly the commands they call", async () => {
  const text = readFileSync(wrappers, 'utf8');
  const rows = tableRows(text).map((r) => r.name);
  const calls = [...text.matchAll(/invoke\(\s*'([a-z0-9_:|]+)'/g)].map((m) => m[1]);
  const unused = rows.filter((n) => !calls.includes(n));
  const untyped = calls.filter((n) => !rows.includes(n));
  assert(rows.length > 20, `only ${rows.length} rows found in the table of ${wrappers}`);
  assert(unused.length === 0 && untyped.length === 0, `in the table but not called: ${unused.join(', ')}; called but not in the table: ${untyped.join(', ')}`);
});

await check("each row's argument keys are the keys the core reads", async () => {
  const rows = tableRows(readFileSync(wrappers, 'utf8'));
  const differ = rows
    .filter((r) => listed.has(r.name))
    .filter((r) => [...r.keys].sort().join(' ') !== [...listed.get(r.name)].sort().join(' '))
    .map((r) => `${r.name}: the page sends {${r.keys.join(', ')}}, the core reads {${listed.get(r.name).join(', ')}}`);
  assert(rows.some((r) => r.keys.length > 2), `no row with three keys read from ${wrappers}`);
  assert(differ.length === 0, differ.join('; '));
});

await check("the page's delivery event kinds are the core's", async () => {
  const types = join(root, 'ui', 'src', 'lib', 'delivery.ts');
  const text = readFileSync(types, 'utf8');
  const start = text.indexOf('export type DeliveryEventKind =');
  assert(start >= 0, `no DeliveryEventKind in ${types}`);
  const page = [...text.slice(start, text.indexOf(';', start)).matchAll(/'([A-Za-z]+)'/g)].map((m) => m[1]);
  const core = execFileSync(dev, ['delivery-kinds'], { encoding: 'utf8', timeout: 30_000 }).split('\n').filter(Boolean);
  assert(core.length > 5, `only ${core.length} kinds listed by the core`);
  assert(page.join(' ') === core.join(' '), `the page names ${page.join(', ')}; the core writes ${core.join(', ')}`);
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
