// What the browser tests share: starting a helper program and waiting for its first telling
// line, and a headless Chromium with its own profile.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(join(root, 'ui', 'package.json'))('playwright-core');

export function launchBrowser(profileDir) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
}

// Starts a program and resolves with the first line that `pattern` matches; `output()` gives
// all it has printed so far.
export function startProgram(path, args, pattern) {
  return new Promise((resolveLine, reject) => {
    const child = spawn(path, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`${path} ended early with status ${code}`)));
    child.stdout.on('data', (d) => {
      out += d;
      for (const line of out.split('\n')) {
        const m = line.match(pattern);
        if (m) return resolveLine({ child, match: m, output: () => out });
      }
    });
  });
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

// Named checks that run one after the other; a failing one is recorded and the next goes on.
export function checks() {
  const results = [];
  return {
    results,
    async check(name, fn) {
      try {
        await fn();
        results.push([name, null]);
      } catch (e) {
        results.push([name, e]);
      }
    },
    // Prints one line per check and ends the process with its status.
    report(tail = '') {
      let failed = 0;
      for (const [name, error] of results) {
        if (error) {
          failed++;
          console.log(`FAIL ${name}\n     ${error.message}`);
        } else console.log(`ok   ${name}`);
      }
      console.log(`${results.length - failed} passed, ${failed} failed${tail}`);
      process.exit(failed ? 1 : 0);
    },
  };
}

// Keeps every command the page sends (window.__commands, with its arguments) and every answer
// (window.__answers by id).
export function recordCommands(page) {
  return page.addInitScript(() => {
    window.__commands = [];
    window.__answers = {};
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try {
        const m = JSON.parse(data);
        if (m.cmd) window.__commands.push({ id: m.id, cmd: m.cmd, args: m.args });
      } catch {}
      if (!this.__watched) {
        this.__watched = true;
        this.addEventListener('message', (e) => {
          const m = JSON.parse(e.data);
          if (typeof m.id === 'number') window.__answers[m.id] = m;
        });
      }
      return send.call(this, data);
    };
  });
}

// Ends the programs started with startProgram.
export function stopPrograms(children) {
  for (const c of children) {
    c.removeAllListeners('exit');
    c.kill('SIGTERM');
  }
}
