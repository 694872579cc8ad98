// The Nodes and Chat screens against the real core and a simulated radio: the node list sorted
// and searchable, a node menu action reaching the core, sending with Enter and the byte counter,
// an over-long text refused, an incoming message raising the unread badge and marked read only
// while the window has the focus, and the delivery report following its record live.
//     node tests/e2e/chat.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { assert, launchBrowser, startProgram } from './harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const devhostPath = resolve(process.argv[2] ?? join(root, 'build', 'vantrel-devhost'));
const radiosimPath = resolve(process.argv[3] ?? join(root, 'build', 'radiosim'));
const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push([name, null]);
  } catch (e) {
    results.push([name, e]);
  }
}

const profile = mkdtempSync(join(tmpdir(), 'vantrel-e2e-chat-'));
const children = [];
let browser = null;
try {
  const sim = await startProgram(radiosimPath, ['--tcp', '0', '--nodes', '12', '--traffic', '2'], /listening on 127\.0\.0\.1:(\d+)/);
  children.push(sim.child);
  const simPort = Number(sim.match[1]);
  const host = await startProgram(devhostPath, ['--data-dir', join(profile, 'data'), '--until-stdin-closes', '1'], /^(http:\S+)/);
  children.push(host.child);

  browser = await launchBrowser(join(profile, 'chromium'));
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Every command the page sends with its arguments, and the answers; the window's focus can be
  // taken away by the test.
  await page.addInitScript(() => {
    window.__commands = [];
    window.__answers = {};
    window.__focused = true;
    Document.prototype.hasFocus = () => window.__focused;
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
  const commands = (name) => page.evaluate((n) => window.__commands.filter((c) => c.cmd === n), name);
  const rail = (name) => page.locator(`button[aria-label="${name}"]`).first();

  await page.goto(host.match[1]);
  await page.getByTestId('radios-screen').waitFor({ timeout: 15000 });
  await page.getByLabel('Network address').fill(`127.0.0.1:${simPort}`);
  await page.getByRole('button', { name: 'Connect', exact: true }).first().click();
  await page.locator('.radio-pill.on').waitFor({ timeout: 20000 });

  await check('the node list is sorted by last heard and searchable', async () => {
    await rail('Nodes').click();
    await page.getByTestId('nodes-screen').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=node-name]').length >= 12, null, { timeout: 20000 });
    const heard = await page.getByTestId('heard').textContent();
    assert(heard === '12 heard', `header reads ${heard}`);
    const listed = await page.evaluate(async () => {
      const c = [...window.__commands].reverse().find((x) => x.cmd === 'list_nodes');
      return window.__answers[c.id]?.value ?? [];
    });
    const nums = await page.locator('[data-num]').evaluateAll((rows) => rows.map((r) => Number(r.dataset.num)));
    const heardAt = new Map(listed.map((n) => [n.num, n.lastHeard ?? 0]));
    for (let i = 1; i < nums.length; i++) assert(heardAt.get(nums[i - 1]) >= heardAt.get(nums[i]), `rows out of order: ${nums}`);
    const name = await page.getByTestId('node-name').nth(3).textContent();
    await page.getByLabel('Search nodes').fill(name.toUpperCase());
    const found = await page.getByTestId('node-name').allTextContents();
    assert(found.includes(name) && found.length < 12, `search for ${name} found ${found}`);
    await page.getByLabel('Search nodes').fill('no such node anywhere');
    assert((await page.getByTestId('nodes-empty').textContent()) === 'No matches.', 'empty search text');
    await page.getByLabel('Search nodes').fill('');
  });

  await check('a node menu action reaches the core and the node becomes a favourite', async () => {
    const row = page.locator('[data-num]').nth(2);
    const num = Number(await row.getAttribute('data-num'));
    await row.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Favourite' }).click();
    await page.waitForFunction(async (n) => window.__commands.some((c) => c.cmd === 'node_action' && c.args.node === n && c.args.action === 'favorite'), num, { timeout: 5000 });
    // The favourite sorts first once the core's node event arrives.
    await page.waitForFunction((n) => Number(document.querySelector('[data-num]')?.dataset.num) === n, num, { timeout: 15000 });
  });

  await check('Enter sends, the counter counts bytes, an over-long text is refused', async () => {
    await rail('Chat').click();
    await page.getByTestId('chat-screen').waitFor();
    const box = page.getByLabel('Message', { exact: true });
    await box.fill('€'.repeat(67));
    assert((await page.getByTestId('byte-counter').textContent()) === '201 / 200 bytes', 'counter of 67 euro signs');
    assert(await page.getByRole('button', { name: 'Send', exact: true }).isDisabled(), 'Send enabled for 201 bytes');
    await box.press('Enter');
    assert((await commands('send_message')).length === 0, 'an over-long text was sent');
    await box.fill('Hello mesh');
    assert((await page.getByTestId('byte-counter').textContent()) === '10 / 200 bytes', 'counter of Hello mesh');
    await box.press('Enter');
    await page.waitForFunction(() => window.__commands.some((c) => c.cmd === 'send_message' && c.args.text === 'Hello mesh'), null, { timeout: 5000 });
    await page.getByTestId('bubble').filter({ hasText: 'Hello mesh' }).waitFor({ timeout: 10000 });
    assert((await box.inputValue()) === '', 'the box keeps the sent text');
  });

  await check('the delivery report follows the record live to its final text', async () => {
    const seen = new Set();
    const statuses = ['Waiting for the mesh…', 'Repeated by the mesh', 'Not confirmed', 'Delivered', 'Not sent'];
    const status = page.getByTestId('status').last();
    await status.waitFor({ timeout: 10000 });
    seen.add((await status.textContent()).trim());
    await status.getByRole('button', { name: 'Why? What happened to this message' }).click();
    const dialog = page.getByTestId('delivery-report');
    await dialog.waitFor();
    await page.waitForFunction(() => !document.querySelector('[data-testid=delivery-report]')?.textContent.includes('Loading…'), null, { timeout: 10000 });
    const first = await dialog.locator('[data-testid=delivery-events] li').count();
    assert(first >= 1, 'the report lists no events');
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid=delivery-events] li').length > n, first, { timeout: 60000 });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.waitForFunction((finals) => {
      const t = [...document.querySelectorAll('[data-testid=status]')].pop()?.textContent ?? '';
      return finals.some((f) => t.includes(f));
    }, statuses.slice(1), { timeout: 90000 });
    seen.add((await status.textContent()).trim());
    assert([...seen].every((s) => statuses.some((x) => s.startsWith(x))), `status texts ${[...seen]}`);
  });

  await check('an incoming message raises the unread badge and is marked read only with the focus', async () => {
    await page.getByTestId('chat-screen').waitFor();
    await page.evaluate(() => (window.__focused = false));
    const before = (await commands('mark_read')).length;
    await page.waitForFunction(() => document.querySelector('[data-conv="ch:0"] [data-testid=unread]'), null, { timeout: 30000 });
    assert((await commands('mark_read')).length === before, 'marked read without the focus');
    await page.evaluate(() => {
      window.__focused = true;
      window.dispatchEvent(new Event('focus'));
    });
    await page.waitForFunction(() => !document.querySelector('[data-conv="ch:0"] [data-testid=unread]'), null, { timeout: 5000 });
    const marks = await commands('mark_read');
    assert(marks.length > before && marks.at(-1).args.conv === 'ch:0', 'no mark_read after the focus came back');
    await rail('Nodes').click();
    await page.waitForFunction(() => document.querySelector('button[aria-label="Chat"] span')?.textContent?.match(/^\d+\+?$/), null, { timeout: 30000 });
  });

  await check('no page error', async () => assert(errors.length === 0, `errors: ${errors.join(' | ')}`));
} catch (e) {
  results.push(['browser session', e]);
} finally {
  await browser?.close();
  for (const c of children) {
    c.removeAllListeners('exit');
    c.kill('SIGTERM');
  }
  rmSync(profile, { recursive: true, force: true });
}

let failed = 0;
for (const [name, error] of results) {
  if (error) {
    failed++;
    console.log(`FAIL ${name}\n     ${error.message}`);
  } else console.log(`ok   ${name}`);
}
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
