// The page at scale, measured from outside against a simulated radio with 1000 other nodes:
// connecting through the page against `vantrel-dev connect`, scrolling the node list against a
// plain list of as many rows, opening a chat thread that received 10,000 messages, and the
// window's first draw under Xvfb against a minimal WebKitGTK window. It prints figures and
// ratios; it never passes or fails. Chromium runs pinned to one CPU (the last one this process
// may use, or --cpu N), so its ratios don't follow the load other programs put on the machine.
//     node bench/page/page_bench.mjs [build-folder] [--rounds N] [--draw-rounds N] [--thread MESSAGES]
//         [--only connect,scroll,thread,draw] [--cpu N] [--profile FILE]
// --profile keeps a CPU profile of the node-list scroll in FILE (Chrome's .cpuprofile) and prints
// the functions that took the most time, and where the renderer's time went (script, style,
// layout, paint, raster) from a trace of a second scroll.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser, recordCommands, startProgram, stopPrograms, SIM_LISTENING } from '../../tests/e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const at = argv.indexOf(name);
  return at >= 0 ? argv.splice(at, 2)[1] : fallback;
};
const rounds = Number(option('--rounds', '3'));
const DRAW_ROUNDS = Number(option('--draw-rounds', '20'));
const only = new Set(option('--only', 'connect,scroll,thread,draw').split(','));
const build = resolve(argv[0] ?? join(here, '../../build'));
const exe = (name) => join(build, name);

const NODES = 1000;
const THREAD = Number(option('--thread', '10000'));
const CPU = option('--cpu', null);
const PROFILE = option('--profile', null);
const FRAMES = 300;
const DROPPED_MS = 25;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];
const ms = (x) => (x === undefined ? '-' : `${x.toFixed(0)} ms`);
const ratio = (a, b) => `${(a / b).toFixed(2)}x`;
const sleep = (t) => new Promise((r) => setTimeout(r, t));
function line(name, value, extra = '') {
  console.log(`${name.padEnd(44)} ${String(value).padStart(12)}  ${extra}`);
}

function run(path, args, { env, stdio = 'ignore' } = {}) {
  return new Promise((done, fail) => {
    const child = spawn(path, args, { stdio, env });
    child.on('error', fail);
    child.on('exit', (code) => done(code));
  });
}

const children = [];
const scratch = mkdtempSync(join(tmpdir(), 'vantrel-bench-page-'));
process.on('exit', () => {
  stopPrograms(children);
  rmSync(scratch, { recursive: true, force: true });
});

// The CPUs this process may use, from taskset's list ("0-3,6").
function allowedCpus() {
  const out = spawnSync('taskset', ['-cp', String(process.pid)], { encoding: 'utf8' }).stdout ?? '';
  const list = out.split(':').pop().trim();
  const cpus = [];
  for (const part of list.split(',')) {
    const [a, b = a] = part.split('-').map(Number);
    for (let c = a; c <= b; c++) if (Number.isInteger(c)) cpus.push(c);
  }
  return cpus;
}

// Playwright starts the browser by its path, so a small script in between pins it (and every
// process and thread it starts) to one CPU.
function pinnedChromium(cpu) {
  const real = process.env.CHROMIUM ?? '/usr/bin/chromium';
  const path = join(scratch, 'chromium-pinned');
  writeFileSync(path, `#!/bin/sh\nexec taskset -c ${cpu} ${JSON.stringify(real)} "$@"\n`);
  chmodSync(path, 0o700);
  process.env.CHROMIUM = path;
}

async function simulatedRadio() {
  const sim = await startProgram(exe('radiosim'), ['--tcp', '0', '--nodes', String(NODES), '--traffic', '0'], SIM_LISTENING);
  children.push(sim.child);
  return Number(sim.match[1]);
}

// `vantrel-dev connect` from its start to its end at "ready" (it prints the snapshot and stops).
async function coreConnect(port) {
  const target = JSON.stringify({ kind: 'tcp', host: '127.0.0.1', port });
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    const code = await run(exe('vantrel-dev'), ['connect', target]);
    times.push(performance.now() - t0);
    if (code !== 0) throw new Error(`vantrel-dev connect ended with status ${code}`);
  }
  return median(times);
}

// Waits in the page (polling every 5 ms) until `test()` holds; returns performance.now() then.
const WAIT_IN_PAGE = `(test, limit) => new Promise((ok, fail) => {
  const end = performance.now() + limit;
  const poll = () => { if (test()) ok(performance.now()); else if (performance.now() > end) fail(new Error('timed out')); else setTimeout(poll, 5); };
  poll();
})`;

// Scrolls `el` by a fixed step each frame for FRAMES frames; returns the frame intervals.
async function scrollFrames(page, selectorFn) {
  return page.evaluate(async ({ find, frames }) => {
    const el = new Function(`return (${find})()`)();
    if (!el) throw new Error('no scroll container');
    el.scrollTop = 0;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const gaps = [];
    let last = performance.now();
    let down = true;
    for (let i = 0; i < frames; i++) {
      await new Promise((r) => requestAnimationFrame(r));
      const t = performance.now();
      gaps.push(t - last);
      last = t;
      if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) down = false;
      if (el.scrollTop <= 0) down = true;
      el.scrollTop += down ? 120 : -120;
    }
    return gaps.slice(1);
  }, { find: selectorFn.toString(), frames: FRAMES });
}

// The functions with the most time of their own, as shares of the sampled time.
function printProfile(profile) {
  const self = new Map();
  const gaps = profile.timeDeltas ?? [];
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  let total = 0;
  profile.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    const dt = gaps[i] ?? 0;
    total += dt;
    self.set(key, (self.get(key) ?? 0) + dt);
  });
  console.log(`profile of the node-list scroll (${(total / 1000).toFixed(0)} ms sampled), most self time:`);
  for (const [key, t] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25))
    console.log(`  ${((100 * t) / total).toFixed(1).padStart(5)}%  ${key}`);
}

// The trace events of what `fn` makes the page do.
async function traced(cdp, fn) {
  const events = [];
  cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
  await fn();
  await cdp.send('Tracing.end');
  await done;
  return events;
}

// The time of the renderer's main kinds of work, summed over the trace's complete events.
function printTrace(what, events) {
  const kinds = ['RunTask', 'FunctionCall', 'FireAnimationFrame', 'UpdateLayoutTree', 'Layout', 'PrePaint', 'Paint', 'Layerize', 'RasterTask', 'Commit', 'HitTest', 'MinorGC', 'MajorGC', 'ResizeObserver'];
  const threads = new Map(events.filter((e) => e.name === 'thread_name').map((e) => [`${e.pid}:${e.tid}`, e.args.name]));
  const sums = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !kinds.includes(e.name)) continue;
    const key = `${threads.get(`${e.pid}:${e.tid}`) ?? e.tid} ${e.name}`;
    sums.set(key, (sums.get(key) ?? 0) + (e.dur ?? 0) / 1000);
  }
  console.log(`trace of a second scroll of ${what}, total ms by thread and kind:`);
  for (const [key, t] of [...sums].sort((a, b) => b[1] - a[1]).slice(0, 20)) console.log(`  ${t.toFixed(0).padStart(7)}  ${key}`);
}

function frameFigures(gaps) {
  return { p95: p95(gaps), dropped: gaps.filter((g) => g > DROPPED_MS).length };
}

async function pageBench(port, coreMs) {
  const profile = join(scratch, 'page');
  const host = await startProgram(exe('vantrel-devhost'), ['--data-dir', join(profile, 'data'), '--until-stdin-closes', '1'], /^(http:\S+)/);
  children.push(host.child);
  const browser = await launchBrowser(join(profile, 'chromium'));
  try {
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await recordCommands(page);
    await page.goto(host.match[1]);
    await page.getByTestId('radios-screen').waitFor({ timeout: 15000 });
    const rail = (name) => page.locator(`button[aria-label="${name}"]`).first();

    if (only.has('connect') || only.has('scroll') || only.has('thread')) {
      const ready = [];
      const heard = [];
      const n = only.has('connect') ? rounds : 1;
      for (let i = 0; i < n; i++) {
        await page.getByLabel('Network address').fill(`127.0.0.1:${port}`);
        const [t0, tReady, tHeard] = await page.evaluate(async ({ wait, nodes }) => {
          const until = new Function(`return ${wait}`)();
          const button = [...document.querySelectorAll('form button[type=submit]')].find((b) => b.textContent.trim() === 'Connect');
          const start = performance.now();
          button.click();
          const readyAt = await until(() => document.querySelector('.radio-pill.on'), 60000);
          const heardAt = await until(() => [...document.querySelectorAll('dt')].some((dt) => dt.textContent === 'Nodes heard' && dt.nextElementSibling?.textContent === String(nodes)), 60000);
          return [start, readyAt, heardAt];
        }, { wait: WAIT_IN_PAGE, nodes: NODES });
        ready.push(tReady - t0);
        heard.push(tHeard - t0);
        if (i < n - 1) {
          await page.locator('section[aria-label="This radio"]').getByRole('button', { name: 'Disconnect' }).click();
          await page.locator('.radio-pill:not(.on)').waitFor({ timeout: 15000 });
          await sleep(300);
        }
      }
      if (only.has('connect')) {
        line('connect: vantrel-dev connect (core)', ms(coreMs));
        line('connect: page click to "connected"', ms(median(ready)), `${ratio(median(ready), coreMs)} the core's`);
        line(`connect: page click to ${NODES} heard`, ms(median(heard)), `${ratio(median(heard), coreMs)} the core's`);
      }
    }

    if (only.has('scroll')) {
      await rail('Nodes').click();
      await page.getByTestId('nodes-screen').waitFor();
      await page.waitForFunction((n) => document.querySelector('[data-testid=heard]')?.textContent === `${n} heard`, NODES, { timeout: 30000 });
      await page.mouse.move(5, 5);
      const findList = () =>
        [...document.querySelectorAll('.nodes-table *')].find((e) => /auto|scroll/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight);
      const box = await page.evaluate(() => {
        const el = [...document.querySelectorAll('.nodes-table *')].find((e) => /auto|scroll/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight);
        const r = el.getBoundingClientRect();
        const row = el.querySelector('[data-num]')?.getBoundingClientRect();
        return { width: r.width, height: r.height, row: row?.height ?? 56 };
      });
      const cdp = PROFILE ? await page.context().newCDPSession(page) : null;
      if (cdp) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
        await cdp.send('Profiler.start');
      }
      const nodes = frameFigures(await scrollFrames(page, findList));
      if (cdp) {
        const { profile } = await cdp.send('Profiler.stop');
        writeFileSync(PROFILE, JSON.stringify(profile));
        printProfile(profile);
        printTrace('the page', await traced(cdp, () => scrollFrames(page, findList)));
      }

      const plain = await browser.newPage();
      await plain.setViewportSize({ width: 1280, height: 800 });
      await plain.setContent(`<!doctype html><style>body{margin:0;font:14px sans-serif}#l{overflow-y:auto;width:${box.width}px;height:${box.height}px}
        .r{display:grid;grid-template-columns:2fr 1fr 1fr 1fr 1fr;gap:8px;align-items:center;height:${box.row - 1}px;border-bottom:1px solid #ddd;padding:0 16px}
        .b{width:36px;height:36px;border-radius:50%;background:#8ac;display:inline-block;vertical-align:middle;margin-right:8px}</style>
        <div id="l">${Array.from({ length: NODES }, (_, i) => `<div class="r"><span><i class="b"></i>Node ${i} <small>!${(0x10000000 + i).toString(16)}</small></span><span>${i % 60} min ago</span><span>${(i % 7) - 3} dB</span><span>${i % 100}%</span><span>T-Beam</span></div>`).join('')}</div>`);
      const reference = frameFigures(await scrollFrames(plain, () => document.getElementById('l')));
      if (PROFILE) {
        const plainCdp = await plain.context().newCDPSession(plain);
        printTrace('the plain list', await traced(plainCdp, () => scrollFrames(plain, () => document.getElementById('l'))));
      }
      await plain.close();
      line('node list: scroll frame p95 (plain list)', ms(reference.p95), `${reference.dropped} of ${FRAMES - 1} frames over ${DROPPED_MS} ms`);
      line('node list: scroll frame p95 (page)', ms(nodes.p95), `${nodes.dropped} of ${FRAMES - 1} frames over ${DROPPED_MS} ms; ${ratio(nodes.p95, reference.p95)} the plain list's`);
    }

    if (only.has('thread')) {
      // The messages are sent to the primary channel through the bridge while the page shows
      // the Nodes screen, so the open thread takes them in live as the chat does.
      await rail('Nodes').click();
      await page.getByTestId('nodes-screen').waitFor();
      const sent = performance.now();
      await page.evaluate(async ({ u, count }) => {
        const token = new URL(u).searchParams.get('token');
        const ws = new WebSocket(`ws://${location.host}/bridge?token=${token}`);
        await new Promise((r) => ws.addEventListener('open', r));
        let next = 0;
        let answered = 0;
        let failure = null;
        await new Promise((done) => {
          const send = () => {
            const id = ++next;
            ws.send(JSON.stringify({ id, cmd: 'send_message', args: { conv: 'ch:0', text: `Message ${id} of ${count}` } }));
          };
          ws.addEventListener('message', (e) => {
            const m = JSON.parse(e.data);
            if (typeof m.id !== 'number') return;
            if (!m.ok) failure ??= m.error;
            answered++;
            if (next < count) send();
            else if (answered === count) done();
          });
          for (let i = 0; i < 64 && next < count; i++) send();
        });
        ws.close();
        if (failure) throw new Error(`send_message failed: ${failure}`);
      }, { u: host.match[1], count: THREAD });
      line(`thread: ${THREAD} messages sent through the core`, ms(performance.now() - sent));
      await sleep(1000);
      const opened = await page.evaluate(async ({ wait, count }) => {
        const until = new Function(`return ${wait}`)();
        const chat = document.querySelector('button[aria-label="Chat"]');
        const start = performance.now();
        chat.click();
        await until(() => [...document.querySelectorAll('[data-testid=bubble]')].some((b) => b.textContent === `Message ${count} of ${count}`), 60000);
        // The frame that shows it.
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return { ms: performance.now() - start, rows: document.querySelectorAll('[data-testid=message]').length };
      }, { wait: WAIT_IN_PAGE, count: THREAD });
      line(`thread: opening the ${THREAD}-message thread`, ms(opened.ms), `${opened.rows} message rows in the page`);
      const threadFrames = frameFigures(await scrollFrames(page, () => document.querySelector('[data-testid=thread]')));
      line('thread: scroll frame p95', ms(threadFrames.p95), `${threadFrames.dropped} of ${FRAMES - 1} frames over ${DROPPED_MS} ms`);
    }
  } finally {
    await browser.close();
  }
}

// --- First draw under Xvfb -------------------------------------------------------------------

// True when an xwd dump (ZPixmap, 24/32 bits) holds at least `min` distinct colours.
function drawnImage(buf, min = 8) {
  if (buf.length < 100) return false;
  const u32 = (i) => buf.readUInt32BE(i * 4);
  const [headerSize, , fmt, , width, height] = [0, 1, 2, 3, 4, 5].map(u32);
  const bpp = u32(11);
  const perLine = u32(12);
  const ncolors = u32(19);
  if (fmt !== 2 || (bpp !== 24 && bpp !== 32)) return false;
  const start = headerSize + ncolors * 12;
  const step = bpp / 8;
  const seen = new Set();
  for (let y = 0; y < height; y += 4) {
    for (let x = 0; x < width; x += 4) {
      const at = start + y * perLine + x * step;
      if (at + 3 > buf.length) return false;
      seen.add((buf[at] << 16) | (buf[at + 1] << 8) | buf[at + 2]);
      if (seen.size >= min) return true;
    }
  }
  return false;
}

function capture(cmd, args, env) {
  return new Promise((done) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
    const parts = [];
    child.stdout.on('data', (d) => parts.push(d));
    child.on('error', () => done(Buffer.alloc(0)));
    child.on('exit', () => done(Buffer.concat(parts)));
  });
}

async function xvfb() {
  const dir = mkdtempSync(join(scratch, 'x-'));
  // -noreset: the server otherwise resets each time its last client leaves (the window is killed,
  // or one of the polling xwininfo runs ends), and a program opening the display meanwhile is
  // refused; Vantrel then ended at once with "cannot open the display", about one run in twenty.
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-nolisten', 'tcp', '-noreset'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  children.push(child);
  const display = await new Promise((ok, fail) => {
    let text = '';
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) ok(`:${text.trim()}`);
    });
    child.on('exit', () => fail(new Error('Xvfb did not start')));
  });
  return { display, dir };
}

// From the start of the program to the first screen dump of its window with a drawn page; a
// window that never draws gives {failed} with what was seen and the program's log.
let drawRuns = 0;
async function firstDraw(x, cmd, args, title, size) {
  const home = mkdtempSync(join(x.dir, 'home-'));
  for (const d of ['data', 'cache', 'config', 'runtime']) mkdirSync(join(home, d), { recursive: true, mode: 0o700 });
  const env = {
    ...process.env, DISPLAY: x.display, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: join(home, 'runtime'), NO_AT_BRIDGE: '1',
  };
  const logPath = join(x.dir, `${title.toLowerCase()}-${++drawRuns}.log`);
  const logFd = openSync(logPath, 'w');
  const t0 = performance.now();
  const app = spawn(cmd, args, { env, stdio: ['ignore', logFd, logFd] });
  closeSync(logFd);
  children.push(app);
  let ended = null;
  app.on('exit', (code, signal) => (ended ??= signal ?? `status ${code}`));
  try {
    let win = null;
    let mapped = null;
    for (const end = t0 + 90000; performance.now() < end && ended === null; await sleep(10)) {
      if (!win) {
        const tree = (await capture('xwininfo', ['-root', '-tree'], env)).toString();
        const hit = tree.split('\n').find((l) => l.includes(`"${title}"`) && l.includes(size));
        if (!hit) continue;
        win = hit.trim().split(/\s+/)[0];
        mapped = performance.now() - t0;
      }
      if (drawnImage(await capture('xwd', ['-silent', '-id', win], env))) return { mapped, drawn: performance.now() - t0 };
    }
    const seen = ended !== null ? `ended (${ended})` : win ? `mapped at ${ms(mapped)}, never drawn` : 'no window';
    return { failed: `${title} run ${drawRuns}: ${seen} within ${ms(performance.now() - t0)}; its log:\n${readFileSync(logPath, 'utf8').trimEnd() || '(empty)'}` };
  } finally {
    app.kill('SIGTERM');
    await new Promise((r) => (app.exitCode !== null ? r() : app.on('exit', r)));
  }
}

// The window's first draw, `DRAW_ROUNDS` times (it once failed one run in five, so a few rounds
// would not show it); a run that never draws is counted and its log printed.
async function drawBench() {
  const x = await xvfb();
  const minimal = [];
  const vantrel = [];
  const failed = [];
  // Alternated, so both see the same machine.
  for (let i = 0; i < DRAW_ROUNDS; i++) {
    for (const [list, args] of [
      [minimal, ['/usr/bin/python3', [join(here, 'minimal_window.py')], 'Minimal', '1200x780']],
      [vantrel, [exe('vantrel'), [], 'Vantrel', '1200x780']],
    ]) {
      const r = await firstDraw(x, ...args);
      if (r.failed) failed.push(r.failed);
      else list.push(r);
    }
  }
  for (const f of failed) console.log(f);
  const m = median(minimal.map((r) => r.drawn));
  const v = median(vantrel.map((r) => r.drawn));
  line('first draw: minimal WebKitGTK window', ms(m), `mapped at ${ms(median(minimal.map((r) => r.mapped)))}; ${minimal.length} of ${DRAW_ROUNDS} drew`);
  line('first draw: the Vantrel window', ms(v), `mapped at ${ms(median(vantrel.map((r) => r.mapped)))}; ${ratio(v, m)} the minimal window's; ${vantrel.length} of ${DRAW_ROUNDS} drew`);
}

// --- The page pack ---------------------------------------------------------------------------

function packFigures() {
  const dist = join(here, '../../ui/dist');
  let css = '';
  try {
    const index = readFileSync(join(dist, 'index.html'), 'utf8');
    for (const m of index.matchAll(/href="\/?(assets\/[^"]+\.css)"/g)) css += readFileSync(join(dist, m[1]), 'utf8');
  } catch {
    return;
  }
  const woff = (css.match(/\.woff\)/g) ?? []).length;
  const woff2 = (css.match(/\.woff2\)/g) ?? []).length;
  line('pack: font files named by the CSS', `${woff2 + woff}`, `${woff2} woff2, ${woff} woff`);
}

const cpu = CPU ?? allowedCpus().pop() ?? 0;
pinnedChromium(cpu);
console.log(`page benchmark on ${build}, ${rounds} rounds, medians; Chromium pinned to CPU ${cpu}`);
packFigures();
if (only.has('connect') || only.has('scroll') || only.has('thread')) {
  const port = await simulatedRadio();
  const coreMs = only.has('connect') ? await coreConnect(port) : 0;
  await pageBench(port, coreMs);
}
if (only.has('draw')) await drawBench();
process.exit(0);
