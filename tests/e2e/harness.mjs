// What the browser tests share: starting a helper program and waiting for its first telling
// line, and a headless Chromium with its own profile.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(join(root, 'ui', 'package.json'))('playwright-core');

// `extraArgs` add to the usual flags (the map's test asks for software WebGL by name).
export function launchBrowser(profileDir, extraArgs = []) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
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

// One command through the dev host's bridge on a socket of its own, beside the page's:
// the answer {id, ok, value | error}.
export function coreCall(page, cmd, args = {}) {
  return page.evaluate(
    async ({ cmd, args }) => {
      const token = new URL(location.href).searchParams.get('token');
      const ws = new WebSocket(`ws://${location.host}/bridge?token=${token}`);
      await new Promise((r) => ws.addEventListener('open', r));
      // Events may come first; the answer is the frame with the request's id.
      const reply = new Promise((r) =>
        ws.addEventListener('message', (e) => {
          const m = JSON.parse(e.data);
          if (m.id === 1) r(m);
        }),
      );
      ws.send(JSON.stringify({ id: 1, cmd, args }));
      const m = await reply;
      ws.close();
      return m;
    },
    { cmd, args },
  );
}

// Ends the programs started with startProgram.
export function stopPrograms(children) {
  for (const c of children) {
    c.removeAllListeners('exit');
    c.kill('SIGTERM');
  }
}

// The programs a browser test takes from its command line (the dev host, then the simulated
// radio), and where its screenshots go.
export function testPaths(argv = process.argv) {
  const devhost = resolve(argv[2] ?? join(root, 'build', 'vantrel-devhost'));
  const radiosim = resolve(argv[3] ?? join(root, 'build', 'radiosim'));
  const shots = join(dirname(devhost), 'e2e-screens');
  mkdirSync(shots, { recursive: true });
  return { devhost, radiosim, shots };
}

export const SIM_LISTENING = /listening on 127\.0\.0\.1:(\d+)/;

// One browser session against the real core: a profile folder, the simulated radio (when
// `sim` gives its arguments), the dev host on a data folder of the profile (with `hostArgs`), and a page that
// records its commands and its page errors; `dataDir(folder)` fills the data folder before the
// host starts. `run(session)` holds the checks; the session ends
// with the programs stopped, the profile removed and the report printed.
export async function session(name, { sim = null, hostArgs = [], dataDir = null, viewport = { width: 1200, height: 780 }, setup = null, browserArgs = [] } = {}, run) {
  const paths = testPaths();
  const { check, report, results } = checks();
  const profile = mkdtempSync(join(tmpdir(), `vantrel-e2e-${name}-`));
  const children = [];
  let browser = null;
  try {
    const s = { ...paths, check, results, profile, children };
    if (dataDir) dataDir(join(profile, 'data'));
    if (sim) {
      s.sim = await startProgram(paths.radiosim, sim, SIM_LISTENING);
      children.push(s.sim.child);
      s.simPort = Number(s.sim.match[1]);
    }
    s.host = await startProgram(paths.devhost, ['--data-dir', join(profile, 'data'), '--until-stdin-closes', '1', ...hostArgs], /^(http:\S+)/);
    children.push(s.host.child);
    s.url = s.host.match[1];
    browser = await launchBrowser(join(profile, 'chromium'), browserArgs);
    s.browser = browser;
    s.page = await browser.newPage();
    await s.page.setViewportSize(viewport);
    s.errors = [];
    s.page.on('pageerror', (e) => s.errors.push(String(e)));
    await recordCommands(s.page);
    if (setup) await setup(s.page);
    await run(s);
    await check('no page error', async () => assert(s.errors.length === 0, `errors: ${s.errors.join(' | ')}`));
  } catch (e) {
    results.push(['browser session', e]);
  } finally {
    await browser?.close();
    stopPrograms(children);
    rmSync(profile, { recursive: true, force: true });
  }
  report(`; screenshots in ${paths.shots}`);
}

// Screenshots of what the page shows at each [width, theme] (the theme set with the top bar's
// toggle), named <name>-<width>-<theme>.png; the page is left light at 1200 px.
export async function themeShots(page, dir, name, views = [[1200, 'light'], [1200, 'dark'], [700, 'light'], [700, 'dark']]) {
  const setTheme = (theme) =>
    page.evaluate((t) => document.documentElement.dataset.theme !== t && document.querySelector('[data-testid=theme-toggle]').click(), theme);
  for (const [width, theme] of views) {
    await setTheme(theme);
    await page.setViewportSize({ width, height: 780 });
    await page.waitForTimeout(150);
    await page.screenshot({ path: join(dir, `${name}-${width}-${theme}.png`) });
  }
  await setTheme('light');
  await page.setViewportSize({ width: 1200, height: 780 });
}
