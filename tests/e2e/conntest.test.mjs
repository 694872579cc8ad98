// A connection test from the page's context through vantrel-devhost against a simulated radio:
// the "connTest" progress events arrive in order and the answer ends with its report. A second
// test started meanwhile is refused, and the stop command answers.
//     node tests/e2e/conntest.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { assert, session } from './harness.mjs';

const SIM = ['--tcp', '0', '--nodes', '3', '--traffic', '0'];

await session('conntest', { sim: SIM }, async ({ page, url, simPort, check }) => {
  await check('a connection test against the simulated radio ends with its report', async () => {
    await page.goto(url);
    const out = await page.evaluate(async (port) => {
      const bridge = await window.__bridge.open();
      const steps = () => bridge.events('zozi').filter((p) => p.type === 'connTest').map((p) => p.data);
      await bridge.call('connect', { target: { kind: 'tcp', host: '127.0.0.1', port } });
      await bridge.until(() => bridge.events('radio').some((p) => p.type === 'status' && p.phase === 'ready'), 'ready status');
      const snapshot = await bridge.call('radio_snapshot', {});
      const own = snapshot.value.snapshot.myInfo.myNodeNum;
      const other = snapshot.value.snapshot.nodes.map((n) => n.num).find((n) => n !== own);
      const running = bridge.send('connection_test', { plan: { node: other, packets: 1, channel: 1 } });
      await bridge.until(() => steps().length > 0, 'first step of the test');
      const second = await bridge.call('connection_test', { plan: { node: other, packets: 1 } });
      const answer = await bridge.answer(running, `answer to the test; steps ${JSON.stringify(steps())}`);
      const cancel = await bridge.call('connection_test_cancel', {});
      await bridge.call('disconnect', {});
      bridge.close();
      return { other, steps: steps(), answer, second, cancel };
    }, simPort);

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
