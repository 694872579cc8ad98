// The page's bridge connects through vantrel-devhost to a simulated radio and receives the
// "radio" status events up to "ready", then the snapshot and the end of the connection. One node
// is on a board newer than our tables: the snapshot carries its number.
//     node tests/e2e/radio.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, launchBrowser, startProgram } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');

const devhostPath = process.argv[2] ?? join(root, 'build', 'vantrel-devhost');
const radiosimPath = process.argv[3] ?? join(root, 'build', 'radiosim');

const profile = mkdtempSync(join(tmpdir(), 'vantrel-e2e-radio-'));
const children = [];
let browser = null;
let failure = null;
try {
  const sim = await startProgram(radiosimPath, ['--tcp', '0', '--nodes', '20', '--traffic', '0', '--unknown-board'],
    /listening on 127\.0\.0\.1:(\d+)/);
  children.push(sim.child);
  const simPort = Number(sim.match[1]);
  const host = await startProgram(devhostPath,
    ['--data-dir', join(profile, 'data'), '--until-stdin-closes', '1'], /^(http:\S+)/);
  children.push(host.child);
  const url = host.match[1];

  browser = await launchBrowser(join(profile, 'chromium'));
  const page = await browser.newPage();
  await page.goto(url);
  const out = await page.evaluate(async ({ u, port }) => {
    const token = new URL(u).searchParams.get('token');
    const ws = new WebSocket(`ws://${location.host}/bridge?token=${token}`);
    await new Promise((r) => ws.addEventListener('open', r));
    const statuses = [];
    const answers = {};
    let messages = 0;
    let onStatus = () => {};
    let onAnswer = () => {};
    ws.addEventListener('message', (e) => {
      const m = JSON.parse(e.data);
      if (m.event === 'radio') {
        if (m.payload.type === 'status') {
          statuses.push(m.payload);
          onStatus();
        } else if (m.payload.type === 'fromRadio') {
          messages++;
        }
      } else if (m.id !== undefined) {
        answers[m.id] = m;
        onAnswer();
      }
    });
    const until = (pred, set) =>
      new Promise((r, j) => {
        const t = setTimeout(() => j(new Error(`timed out; statuses ${JSON.stringify(statuses)}`)), 15000);
        set(() => pred() && (clearTimeout(t), r()));
        if (pred()) (clearTimeout(t), r());
      });
    const call = async (id, cmd, args) => {
      ws.send(JSON.stringify({ id, cmd, args }));
      await until(() => answers[id], (f) => (onAnswer = f));
      return answers[id];
    };
    const target = { kind: 'tcp', host: '127.0.0.1', port };
    const connected = await call(1, 'connect', { target });
    await until(() => statuses.some((s) => s.phase === 'ready'), (f) => (onStatus = f));
    const snapshot = await call(2, 'radio_snapshot', {});
    const disconnected = await call(3, 'disconnect', {});
    await until(() => statuses.some((s) => s.phase === 'disconnected'), (f) => (onStatus = f));
    ws.close();
    return { connected, statuses, snapshot, disconnected, messages };
  }, { u: url, port: simPort });

  assert(out.connected.ok && out.connected.value === null, `connect answered ${JSON.stringify(out.connected)}`);
  const phases = out.statuses.map((s) => s.phase).join(',');
  assert(phases === 'connecting,configuring,ready,disconnected', `phases ${phases}`);
  // Member order survives the bridge: the event's text reaches the page as the core wrote it.
  for (const s of out.statuses) {
    assert(Object.keys(s).join(',') === 'type,phase,target,detail', `members ${Object.keys(s)}`);
    assert(JSON.stringify(s.target) === JSON.stringify({ kind: 'tcp', host: '127.0.0.1', port: simPort }),
      `target ${JSON.stringify(s.target)}`);
    assert(s.detail === null, `detail ${s.detail}`);
  }
  assert(out.messages > 21, `only ${out.messages} fromRadio events`);
  const snap = out.snapshot.value?.snapshot;
  assert(snap?.complete === true && snap.nodes.length === 22, `snapshot ${JSON.stringify(out.snapshot).slice(0, 200)}`);
  const newer = snap.nodes.filter((n) => n.user?.hwModel === 250);
  assert(newer.length === 1 && newer[0].user.longName === 'Newer board', `no node on board 250 in ${JSON.stringify(snap.nodes.map((n) => n.user?.hwModel))}`);
  assert(out.disconnected.ok, 'disconnect failed');
} catch (e) {
  failure = e;
} finally {
  await browser?.close();
  for (const c of children) {
    c.removeAllListeners('exit');
    c.kill('SIGTERM');
  }
  rmSync(profile, { recursive: true, force: true });
}
if (failure) {
  console.log(`FAIL connect through the bridge to a simulated radio\n     ${failure.message}`);
  process.exit(1);
}
console.log('ok   connect through the bridge to a simulated radio');
