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

// Starts a program and resolves with the first line that `pattern` matches.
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
        if (m) return resolveLine({ child, match: m });
      }
    });
  });
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}
