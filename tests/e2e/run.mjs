// Runs the browser tests one after another, each within its own time limit (sized for a loaded
// two-core machine), and names every script that failed or ran past its limit.
//     node tests/e2e/run.mjs [BUILD] [NAME ...]
// NAME picks scripts by name (map, chat-delivery); without, all of them run.
import { spawn } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(process.argv[2] ?? join(here, '../../build'));
const picked = process.argv.slice(3);

// [script, the programs it takes from the build folder, limit in seconds]
const SCRIPTS = [
  ['page', ['vantrel-devhost'], 300],
  ['radio', ['vantrel-devhost', 'radiosim'], 300],
  ['radios', ['vantrel-devhost', 'radiosim'], 300],
  ['settings', ['vantrel-devhost', 'radiosim'], 600],
  ['chat', ['vantrel-devhost', 'radiosim'], 600],
  ['chat-delivery', ['vantrel-devhost', 'radiosim'], 300],
  ['themes', ['vantrel-devhost', 'radiosim'], 300],
  ['a11y', ['vantrel-devhost', 'radiosim'], 900],
  ['keyboard', ['vantrel-devhost', 'radiosim'], 300],
  ['screens', ['vantrel-devhost', 'radiosim'], 600],
  ['commands', ['vantrel-dev'], 300],
  ['devices', ['vantrel-devhost'], 300],
  ['lock', ['vantrel-devhost'], 300],
  ['maps', ['vantrel-devhost'], 300],
  ['map', ['vantrel-devhost', 'radiosim'], 900],
  ['conntest', ['vantrel-devhost', 'radiosim'], 300],
  ['labs', ['vantrel-devhost', 'radiosim'], 600],
  ['diagnostics', ['vantrel-devhost', 'radiosim'], 600],
  ['scripts', ['vantrel-devhost', 'radiosim'], 600],
  ['flash', ['vantrel-devhost', 'espsim'], 600],
  ['script-editor', ['vantrel-devhost'], 300],
  ['shell', ['vantrel-devhost', 'radiosim'], 300],
  ['usability', ['vantrel-devhost', 'radiosim'], 600],
  ['everyday', ['vantrel-devhost', 'radiosim'], 600],
  ['details', ['vantrel-devhost', 'radiosim', 'espsim'], 600],
  ['everyday-flash', ['vantrel-devhost', 'espsim'], 300],
];

const unknown = picked.filter((n) => !SCRIPTS.some(([name]) => name === n));
if (unknown.length) {
  console.error(`e2e: no browser test named ${unknown.join(', ')}`);
  process.exit(2);
}

// Runs one script in a process group of its own, so the programs it started (the dev host,
// Chromium, the simulators) end with it when its limit is reached.
function runScript(name, programs, limit) {
  const script = join(here, `${name}.test.mjs`);
  return new Promise((done) => {
    const started = Date.now();
    const child = spawn(process.execPath, [script, ...programs.map((p) => join(build, p))], { stdio: 'inherit', detached: true });
    let overran = false;
    const timer = setTimeout(() => {
      overran = true;
      console.log(`e2e: ${name}.test.mjs ran past its limit of ${limit} s and was stopped`);
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }, limit * 1000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      // Whatever the script left running goes with it.
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
      const secs = Math.round((Date.now() - started) / 1000);
      const ok = code === 0 && !overran;
      console.log(`e2e: ${name}.test.mjs ${ok ? 'passed' : overran ? 'timed out' : `failed (${signal ?? `status ${code}`})`} in ${secs} s`);
      done(ok);
    });
  });
}

const failed = [];
for (const [name, programs, limit] of SCRIPTS) {
  if (picked.length && !picked.includes(name)) continue;
  if (!(await runScript(name, programs, limit))) failed.push(name);
}
if (failed.length) {
  console.log(`e2e: failed: ${failed.map((n) => `${n}.test.mjs`).join(', ')}`);
  process.exit(1);
}
