// What the browser tests share: starting a helper program and waiting for its first telling line.
import { spawn } from 'node:child_process';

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
