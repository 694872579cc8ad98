// What the browser tests share: starting a helper program and waiting for its first telling
// line, and a headless Chromium with its own profile.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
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

// The limits of the waits, sized for a loaded two-core machine: a step the page takes at once
// (SHORT) and an expensive one such as the map's software WebGL drawing (LONG).
export const SHORT = 60_000;
export const LONG = 120_000;

// Starts a program and resolves with the first line that `pattern` matches; `output()` gives
// all it has printed so far, and `waitOutput(test, what)` resolves with the first truthy
// `test(output)`, looked at again each time the program prints.
export function startProgram(path, args, pattern) {
  return new Promise((resolveLine, reject) => {
    const child = spawn(path, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    const watchers = new Set();
    const waitOutput = (test, what, timeout = SHORT) =>
      new Promise((ok, fail) => {
        const w = () => {
          const got = test(out);
          if (!got) return false;
          clearTimeout(w.timer);
          watchers.delete(w);
          ok(got);
          return true;
        };
        if (w()) return;
        w.timer = setTimeout(() => {
          watchers.delete(w);
          fail(new Error(`${path} never printed ${what} in ${timeout / 1000} s`));
        }, timeout);
        watchers.add(w);
      });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`${path} ended early with status ${code}`)));
    let started = false;
    child.stdout.on('data', (d) => {
      out += d;
      for (const w of [...watchers]) w();
      if (started) return;
      for (const line of out.split('\n')) {
        const m = line.match(pattern);
        if (m) {
          started = true;
          return resolveLine({ child, match: m, output: () => out, waitOutput });
        }
      }
    });
  });
}

// Resolves once `fn()` (which may be async) gives a truthy value, looked at every 50 ms, for a
// state outside the page that no event announces (a file written by the core).
export async function waitUntil(fn, what, timeout = SHORT) {
  for (const end = Date.now() + timeout; ; ) {
    const got = await fn();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out after ${timeout / 1000} s waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Resolves once the page has drawn a frame after what came before (a theme or size change).
export async function painted(page) {
  await page.evaluate(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))));
}

// Opens screen `key` from the rail, or from its More menu where the narrow bar leaves it out.
// The rail follows the window's width a frame after a resize, so the choice waits until the
// drawn rail matches the width.
// Opens the page at `url` and connects it to the simulated radio listening on `simPort` (TCP
// on the loopback), returning once the page shows the radio connected. The Connect pressed is
// the address field's own: a USB card's Connect may come first on the page.
export async function connectPage(page, url, simPort) {
  await page.goto(url);
  await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });
  await page.getByLabel('Network address').fill(`127.0.0.1:${simPort}`);
  await page.locator('form:has([aria-label="Network address"])').getByRole('button', { name: 'Connect', exact: true }).click();
  await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
}

export async function showScreen(page, key) {
  await page.waitForFunction(() =>
    matchMedia('(max-width: 639px)').matches === !!document.querySelector('nav[aria-label=Screens] [aria-label="More screens"]'));
  const direct = page.locator(`nav[aria-label=Screens] button[data-view="${key}"]`);
  if (await direct.count()) await direct.click();
  else {
    await page.getByRole('button', { name: 'More screens' }).click();
    await page.locator(`[role=menu] [data-view="${key}"]`).click();
  }
  await page.waitForFunction((v) => document.querySelector('main')?.dataset.view === v, key);
}

// The screenshots kept for a person to look at, taken only with VANTREL_E2E_SHOTS=1 (into
// e2e-screens beside the dev host). Nothing compares them, so a normal run skips them; a screenshot a check
// reads (pixels, a QR code) is taken by that check. Names are without the width and theme a
// series adds.
export const REVIEW_SHOTS = new Set([
  // a11y
  'a11y-nodes-360', 'a11y-chat-360', 'a11y-logs-360', 'a11y-terminal-nodes-360', 'a11y-terminal-nodes-1200',
  // chat, chat-delivery, themes (chat-<theme>-<width>)
  'nodes', 'chat-hover', 'delivery-report', 'chat', 'chat-failed-1200-light', 'chat-ask-missed-1200-light',
  // diagnostics
  'diagnostics-offline-1200', 'diagnostics-radio-1200', 'diagnostics-test-1200', 'diagnostics-history-1200',
  'diagnostics-compare-1200', 'diagnostics-log-1200', 'palette-1200', 'app-settings-1200', 'wipe-dialog-1200',
  'panic-wipe-hold', 'diagnostics-comparison', 'app-settings-top',
  // flash
  'flash-release-1200', 'flash-failed-1200', 'flash-done-1200', 'flash-ready', 'flash-done',
  // labs (and -dark, -narrow)
  'labs-survey-form', 'labs-survey-recording', 'labs-stats', 'labs-logs-saved', 'labs-logs', 'labs-packets',
  'labs-serial', 'labs-tools', 'labs-tools-gpio',
  // map
  'map-fixture', 'map-dark', 'map-nodes', 'map-waypoint-dialog', 'map-download', 'map-location', 'map-empty',
  'map-show-everything',
  // radios (theme-<theme>)
  'theme', 'narrow', 'radios-usb-reconnecting',
  // screens (<name>-<width>-<theme>)
  'radios', 'radios-reconnecting', 'nodes-reconnecting', 'chat-reconnecting', 'new-dm',
  // script-editor (list and marks: -<theme>)
  'script-editor-list', 'script-editor-marks', 'script-editor-commands-light', 'script-editor-panel-light',
  'script-editor-panel-dark',
  // scripts
  'scripts-empty', 'scripts-check-error', 'scripts-rule-builder', 'scripts-560-reference', 'scripts', 'scripts-cli',
  // settings
  'safety-1200-light', 'setup-wizard-privacy-1200', 'settings-remote-1200-light', 'settings-restore-review-1200',
  'settings',
  // usability (the rail at two heights)
  'usability-rail', 'usability-review-bar-360',
  // everyday
  'everyday-review-bar-chat', 'everyday-review-bar-lora', 'everyday-chat-zoom',
  // details
  'details-map', 'details-map-narrow', 'details-backup-360', 'details-night-recording',
  // shell (shell-topbar-<width>)
  'shell-topbar', 'shell-privacy-banner',
]);
export const takingShots = process.env.VANTREL_E2E_SHOTS === '1';

// A review screenshot of `target` (a page or a locator) named `name` (listed above) with
// `variant` appended to the file name, after the page has drawn what came before.
// `settle: false` skips the wait for a frame (for a page whose clock is stopped).
export async function reviewShot(target, name, variant = '', { settle = true, ...options } = {}) {
  if (!REVIEW_SHOTS.has(name)) throw new Error(`review screenshot ${name} is not listed in REVIEW_SHOTS`);
  if (!takingShots) return;
  if (settle) await painted(typeof target.page === 'function' ? target.page() : target);
  await target.screenshot({ path: join(testPaths().shots, `${name}${variant}.png`), timeout: LONG, ...options });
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

// The tests' own bridge client, beside the page's: installed in every page of a session (and of
// a test that calls installBridgeClient), it opens a socket of its own to the dev host's bridge.
// In the page, `const bridge = await window.__bridge.open()` gives
//   bridge.call(cmd, args)   the answer {id, ok, value | error}
//   bridge.send(cmd, args)   the request's id, its answer kept for bridge.answer(id)
//   bridge.events(name)      the payloads of the events of that name so far, oldest first
//   bridge.until(test, what) resolves once test() is true, looked at again after each frame
//   bridge.close()
// and every wait fails after `limit` ms, naming what it waited for.
export function installBridgeClient(page, limit = SHORT) {
  return page.addInitScript((limit) => {
    window.__bridge = {
      open() {
        const token = new URL(location.href).searchParams.get('token') ?? '';
        const ws = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}`);
        const answers = {};
        const events = [];
        const watchers = new Set();
        let nextId = 0;
        // A frame holds one answer, one event, or an array of events sent together.
        ws.addEventListener('message', (e) => {
          for (const m of [].concat(JSON.parse(e.data))) {
            if (m.event !== undefined) events.push(m);
            else if (m.id !== undefined) answers[m.id] = m;
          }
          for (const w of [...watchers]) w();
        });
        const until = (test, what) =>
          new Promise((resolve, reject) => {
            const w = () => {
              if (!test()) return;
              clearTimeout(w.timer);
              watchers.delete(w);
              resolve();
            };
            w.timer = setTimeout(() => {
              watchers.delete(w);
              reject(new Error(`the bridge brought no ${what} in ${limit / 1000} s`));
            }, limit);
            watchers.add(w);
            w();
          });
        const bridge = {
          until,
          events: (name) => events.filter((m) => m.event === name).map((m) => m.payload),
          send(cmd, args = {}) {
            const id = ++nextId;
            ws.send(JSON.stringify({ id, cmd, args }));
            return id;
          },
          async answer(id, what = `answer to request ${id}`) {
            await until(() => answers[id], what);
            return answers[id];
          },
          call(cmd, args = {}) {
            return bridge.answer(bridge.send(cmd, args), `answer to ${cmd}`);
          },
          close: () => ws.close(),
        };
        return new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(`the bridge did not open in ${limit / 1000} s`)), limit);
          ws.addEventListener('open', () => (clearTimeout(timer), resolve(bridge)));
          ws.addEventListener('error', () => (clearTimeout(timer), reject(new Error('the bridge refused the socket'))));
        });
      },
    };
  }, limit);
}

// One command through the tests' bridge client: the answer {id, ok, value | error}.
export function coreCall(page, cmd, args = {}) {
  return page.evaluate(
    async ({ cmd, args }) => {
      const bridge = await window.__bridge.open();
      try {
        return await bridge.call(cmd, args);
      } finally {
        bridge.close();
      }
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

// The programs stopped and waited for: a dev host still saving its history at its quit would
// write into a profile being removed. One that hasn't ended in `ms` is killed.
export async function stopProgramsAndWait(children, ms = 15000) {
  const ended = (c) => c.exitCode !== null || c.signalCode !== null;
  // Its exit is told on a later turn of the loop, so the wait set up right after the signal sees it.
  stopPrograms(children);
  const waits = children.map((c) => (ended(c) ? null : new Promise((done) => c.once('exit', done))));
  await Promise.all(
    waits.map((w, i) => {
      if (!w) return null;
      let timer;
      const late = new Promise((done) => (timer = setTimeout(() => (children[i].kill('SIGKILL'), done()), ms)));
      return Promise.race([w, late]).finally(() => clearTimeout(timer));
    }),
  );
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

// Where the focus is, as a name to print in a failure: the element, its label or text, its size.
export function focusedText(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return 'the page';
    const r = a.getBoundingClientRect();
    return `${a.tagName} "${a.getAttribute('aria-label') || a.textContent?.trim().slice(0, 40)}" (${Math.round(r.width)}x${Math.round(r.height)})`;
  });
}

// An app-only ESP32 image for the simulated chip, written afresh into `shots`/`folder`: the 0xE9
// magic, then 24 KiB of noise (a whole number of words).
export function writeEspImage(shots, folder) {
  const files = join(shots, folder);
  rmSync(files, { recursive: true, force: true });
  mkdirSync(files, { recursive: true });
  const image = randomBytes(24 * 1024);
  image[0] = 0xe9;
  const firmware = join(files, 'firmware-2.7.15.sim.bin');
  writeFileSync(firmware, image);
  return { files, image, firmware };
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
    s.page.setDefaultTimeout(SHORT);
    await s.page.setViewportSize(viewport);
    s.errors = [];
    s.page.on('pageerror', (e) => s.errors.push(String(e)));
    await recordCommands(s.page);
    await installBridgeClient(s.page);
    if (setup) await setup(s.page);
    await run(s);
    await check('no page error', async () => assert(s.errors.length === 0, `errors: ${s.errors.join(' | ')}`));
  } catch (e) {
    results.push(['browser session', e]);
  } finally {
    await browser?.close();
    await stopProgramsAndWait(children);
    rmSync(profile, { recursive: true, force: true });
  }
  report(takingShots ? `; screenshots in ${paths.shots}` : '');
}

// Review screenshots (reviewShot) of what the page shows at each [width, theme] (the theme set
// with the top bar's toggle), named <name>-<width>-<theme>.png; the page is left light at 1200 px.
export async function themeShots(page, dir, name, views = [[1200, 'light'], [1200, 'dark'], [700, 'light'], [700, 'dark']]) {
  if (!takingShots) return;
  for (const [width, theme] of views) {
    await setTheme(page, theme);
    await page.setViewportSize({ width, height: 780 });
    await reviewShot(page, name, `-${width}-${theme}`);
  }
  await setTheme(page, 'light');
  await page.setViewportSize({ width: 1200, height: 780 });
}

// Sets the theme with the top bar's toggle and waits until the page has it.
export async function setTheme(page, theme) {
  await page.evaluate((t) => document.documentElement.dataset.theme !== t && document.querySelector('[data-testid=theme-toggle]').click(), theme);
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
}
