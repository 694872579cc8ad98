// A connection test from the page's context through vantrel-devhost against a simulated radio:
// the "connTest" progress events arrive in order and the answer ends with its report. A second
// test started meanwhile is refused, and the stop command answers.
//     node tests/e2e/conntest.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { assert, session } from './harness.mjs';

const SIM = ['--tcp', '0', '--nodes', '3', '--traffic', '0'];

await session('conntest', { sim: SIM }, async ({ page, url, simPort, check }) => {
  await check('a connection test against the simulated radio ends with its report', async () => {
    await page.goto(url);
    const out = await page.evaluate(async ({ u, port }) => {
      const token = new URL(u).searchParams.get('token');
      const ws = new WebSocket(`ws://${location.host}/bridge?token=${token}`);
      await new Promise((r) => ws.addEventListener('open', r));
      const steps = [];
      const answers = {};
      let ready = false;
      let wake = () => {};
      // A frame holds one message or an array of events sent together.
      ws.addEventListener('message', (e) => {
        for (const m of [].concat(JSON.parse(e.data))) {
          if (m.event === 'radio' && m.payload.type === 'status' && m.payload.phase === 'ready') ready = true;
          else if (m.event === 'zozi' && m.payload.type === 'connTest') steps.push(m.payload.data);
          else if (m.id !== undefined) answers[m.id] = m;
        }
        wake();
      });
      const until = (pred, what) =>
        new Promise((r, j) => {
          const t = setTimeout(() => j(new Error(`timed out waiting for ${what}; steps ${JSON.stringify(steps)}`)), 60000);
          wake = () => pred() && (clearTimeout(t), r());
          wake();
        });
      const send = (id, cmd, args) => ws.send(JSON.stringify({ id, cmd, args }));
      const call = async (id, cmd, args) => {
        send(id, cmd, args);
        await until(() => answers[id], cmd);
        return answers[id];
      };
      await call(1, 'connect', { target: { kind: 'tcp', host: '127.0.0.1', port } });
      await until(() => ready, 'ready');
      const snapshot = await call(2, 'radio_snapshot', {});
      const own = snapshot.value.snapshot.myInfo.myNodeNum;
      const other = snapshot.value.snapshot.nodes.map((n) => n.num).find((n) => n !== own);
      send(3, 'connection_test', { plan: { node: other, packets: 1, channel: 1 } });
      await until(() => steps.length > 0, 'the first step');
      const second = await call(4, 'connection_test', { plan: { node: other, packets: 1 } });
      await until(() => answers[3], 'the answer');
      const cancel = await call(5, 'connection_test_cancel', {});
      await call(6, 'disconnect', {});
      ws.close();
      return { other, steps, answer: answers[3], second, cancel };
    }, { u: url, port: simPort });

    assert(out.answer.ok, `the test failed: ${JSON.stringify(out.answer)}`);
    const names = out.steps.map((s) => s.step).join(',');
    assert(names === 'trace,traceDone,packet,packetDone,channel,channelDone', `steps ${names}`);
    assert(out.steps[1].error === null && out.steps[1].trace?.to === out.other, `traceDone ${JSON.stringify(out.steps[1])}`);
    const result = out.answer.value;
    assert(Object.keys(result).join(',') === 'node,started,trace,traceError,previousRoute,packets,channelPackets,cancelled,findings',
      `members ${Object.keys(result)}`);
    assert(result.node === out.other && result.cancelled === false, `result ${JSON.stringify(result).slice(0, 300)}`);
    assert(result.packets.length === 1 && result.packets[0].outcome === 'confirmed', `packets ${JSON.stringify(result.packets)}`);
    assert(Object.keys(result.packets[0]).join(',') === 'packetId,to,outcome,title,ms,hops,code', `packet members ${Object.keys(result.packets[0])}`);
    assert(result.channelPackets.length === 1 && result.channelPackets[0].outcome === 'repeated', `channel ${JSON.stringify(result.channelPackets)}`);
    const ids = result.findings.map((f) => `${f.id}:${f.level}`).join(',');
    assert(ids === 'trace:ok,packets:ok,channelCompare:info', `findings ${ids}`);
    assert(result.findings[1].title === '1 of 1 test packets confirmed', `title ${result.findings[1].title}`);
    assert(!out.second.ok && out.second.error === 'A connection test is already running', `second ${JSON.stringify(out.second)}`);
    assert(out.cancel.ok && out.cancel.value === null, `cancel ${JSON.stringify(out.cancel)}`);
  });
});
