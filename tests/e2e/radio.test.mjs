// The page's bridge connects through vantrel-devhost to a simulated radio and receives the
// "radio" status events up to "ready", then the snapshot and the end of the connection. One node
// is on a board newer than our tables: the snapshot carries its number.
//     node tests/e2e/radio.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { assert, session } from './harness.mjs';

const SIM = ['--tcp', '0', '--nodes', '20', '--traffic', '0', '--unknown-board'];

await session('radio', { sim: SIM }, async ({ page, url, simPort, check }) => {
  await check('connect through the bridge to a simulated radio', async () => {
    await page.goto(url);
    const out = await page.evaluate(async (port) => {
      const bridge = await window.__bridge.open();
      const statuses = () => bridge.events('radio').filter((p) => p.type === 'status');
      const target = { kind: 'tcp', host: '127.0.0.1', port };
      const connected = await bridge.call('connect', { target });
      await bridge.until(() => statuses().some((s) => s.phase === 'ready'), 'ready status');
      const snapshot = await bridge.call('radio_snapshot', {});
      const disconnected = await bridge.call('disconnect', {});
      await bridge.until(() => statuses().some((s) => s.phase === 'disconnected'), 'disconnected status');
      const messages = bridge.events('radio').filter((p) => p.type === 'fromRadio').length;
      bridge.close();
      return { connected, statuses: statuses(), snapshot, disconnected, messages };
    }, simPort);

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
  });
});
