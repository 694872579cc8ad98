// The Nodes and Chat screens against the real core and a simulated radio: the node list sorted
// and searchable, a node menu action reaching the radio, sending with Enter and the byte counter,
// an over-long text refused, a message's React and Reply buttons, the delivery report following
// its record live, an incoming message raising the unread badge and marked read only while the
// window has the focus, and a name from the radio that looks like markup shown as text.
// Screenshots of both screens are kept under the build folder as test artefacts.
//     node tests/e2e/chat.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { join } from 'node:path';

import { assert, connectPage, reviewShot, session, SHORT } from './harness.mjs';

// The radio answers everything this late, so a report opened right after sending is still
// waiting and sees the radio's answers arrive.
const ANSWER_DELAY_MS = 2000;
// A radio name that would run a script if the page ever took it for markup.
const HOSTILE_NAME = '<img src=x onerror="window.__ran=1">Sim';

// The window's focus can be taken away by the test.
const focusable = (page) =>
  page.addInitScript(() => {
    window.__focused = true;
    Document.prototype.hasFocus = () => window.__focused;
  });

await session(
  'chat',
  {
    sim: ['--tcp', '0', '--nodes', '12', '--traffic', '2', '--delay', String(ANSWER_DELAY_MS), '--name', HOSTILE_NAME],
    viewport: { width: 1280, height: 800 },
    setup: focusable,
  },
  async ({ page, sim, simPort, url, shots, check }) => {
    const commands = (name) => page.evaluate((n) => window.__commands.filter((c) => c.cmd === n), name);
    const rail = (name) => page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: new RegExp(`^${name}(, |$)`) }).first();
    const openChat = async () => {
      await rail('Chat').click();
      await page.getByTestId('chat-screen').waitFor();
    };
    const waitForSimLine = (line) => sim.waitOutput((out) => out.split('\n').includes(line), line);

    await connectPage(page, url, simPort);

    await check('the node list is sorted by last heard and searchable', async () => {
      await rail('Nodes').click();
      await page.getByTestId('nodes-screen').waitFor();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=node-name]').length >= 12, null, { timeout: SHORT });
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
      try {
        await page.getByLabel('Search nodes').fill(name.toUpperCase());
        const found = await page.getByTestId('node-name').allTextContents();
        assert(found.includes(name) && found.length < 12, `search for ${name} found ${found}`);
        await page.getByLabel('Search nodes').fill('no such node anywhere');
        assert((await page.getByTestId('nodes-empty').textContent()) === 'No matches.', 'empty search text');
      } finally {
        await page.getByLabel('Search nodes').fill('');
      }
    });

    await check('a node menu action reaches the radio and the node becomes a favourite', async () => {
      await rail('Nodes').click();
      const row = page.locator('[data-num]').nth(2);
      const num = Number(await row.getAttribute('data-num'));
      await row.click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Favourite' }).click();
      await waitForSimLine(`radiosim: admin setFavoriteNode ${num} for !0badcafe`);
      // The favourite sorts first once the core's node event arrives and the pointer has left
      // the list (rows keep their places under it).
      await page.mouse.move(30, 500);
      await page.waitForFunction((n) => Number(document.querySelector('[data-num]')?.dataset.num) === n, num, { timeout: SHORT });
      await reviewShot(page, 'nodes');
    });

    await check('Ignore and Remove from the node menu reach the radio and take the node off the list', async () => {
      await rail('Nodes').click();
      const rows = page.locator('[data-num]');
      const ignored = Number(await rows.nth(4).getAttribute('data-num'));
      await rows.nth(4).click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Ignore' }).click();
      await waitForSimLine(`radiosim: admin setIgnoredNode ${ignored} for !0badcafe`);
      await page.locator(`[data-num="${ignored}"]`).waitFor({ state: 'detached', timeout: SHORT });
      const removed = Number(await rows.nth(5).getAttribute('data-num'));
      await rows.nth(5).click({ button: 'right' });
      const asked = [];
      const accept = (d) => (asked.push(d.message()), d.accept());
      page.on('dialog', accept);
      try {
        await page.getByRole('menuitem', { name: 'Remove from the node list' }).click();
        await waitForSimLine(`radiosim: admin removeByNodenum ${removed} for !0badcafe`);
      } finally {
        page.off('dialog', accept);
      }
      assert(asked.length === 1, `asked ${asked}`);
      await page.locator(`[data-num="${removed}"]`).waitFor({ state: 'detached', timeout: SHORT });
    });

    await check('Enter sends, the counter counts bytes, an over-long text is refused', async () => {
      await openChat();
      const box = page.getByLabel('Message', { exact: true });
      await box.fill('€'.repeat(67));
      assert((await page.getByTestId('byte-counter').textContent()) === '201 / 200 bytes', 'counter of 67 euro signs');
      assert(await page.getByRole('button', { name: 'Send', exact: true }).isDisabled(), 'Send enabled for 201 bytes');
      await box.press('Enter');
      assert((await commands('send_message')).length === 0, 'an over-long text was sent');
      await box.fill('Hello mesh');
      assert((await page.getByTestId('byte-counter').textContent()) === '10 / 200 bytes', 'counter of Hello mesh');
      await box.press('Enter');
      await page.waitForFunction(() => window.__commands.some((c) => c.cmd === 'send_message' && c.args.text === 'Hello mesh'), null, { timeout: SHORT });
      await page.getByTestId('bubble').filter({ hasText: 'Hello mesh' }).waitFor({ timeout: SHORT });
      // The box empties once the send has answered, which may come after the bubble's event.
      await page.waitForFunction(() => document.querySelector('textarea[aria-label="Message"]')?.value === '', null, { timeout: SHORT })
        .catch(() => assert(false, 'the box keeps the sent text'));
    });

    await check("a message's hover buttons react with a picked emoji and start a reply", async () => {
      await openChat();
      const row = page.getByTestId('message').filter({ hasText: 'Hello mesh' }).last();
      await row.hover();
      await row.getByRole('button', { name: 'React', exact: true }).click();
      await row.getByRole('group', { name: 'Pick a reaction' }).getByRole('button', { name: '👍' }).click();
      await page.waitForFunction(() => window.__commands.some((c) => c.cmd === 'send_reaction' && c.args.emoji === '👍'), null, { timeout: SHORT });
      await row.getByRole('button', { name: /^👍 1$/ }).waitFor({ timeout: SHORT });
      await row.hover();
      await reviewShot(page, 'chat-hover');
      await row.getByRole('button', { name: 'Reply', exact: true }).click();
      const replying = page.getByText('Replying to yourself: Hello mesh');
      await replying.waitFor();
      const box = page.getByLabel('Message', { exact: true });
      assert(await box.evaluate((el) => el === document.activeElement), 'the message box has no focus after Reply');
      await box.fill('A reply');
      await box.press('Enter');
      await replying.waitFor({ state: 'detached' });
      const sent = (await commands('send_message')).at(-1);
      assert(sent.args.text === 'A reply' && typeof sent.args.replyId === 'number' && sent.args.replyId > 0, `reply sent as ${JSON.stringify(sent.args)}`);
    });

    await check('the delivery report follows the record live from sending to its final text', async () => {
      await openChat();
      const box = page.getByLabel('Message', { exact: true });
      await box.fill('Did this arrive?');
      await box.press('Enter');
      // Only the newest sent message shows its status line.
      await page.getByTestId('bubble').filter({ hasText: 'Did this arrive?' }).waitFor({ timeout: SHORT });
      const status = page.getByTestId('status').last();
      const first = (await status.textContent()).trim();
      assert(first.startsWith('Waiting for the mesh…'), `status while sending reads ${first}`);
      await status.getByRole('button', { name: 'Why? What happened to this message' }).click();
      const dialog = page.getByTestId('delivery-report');
      try {
        await dialog.waitFor();
        const events = dialog.locator('[data-testid=delivery-events] li');
        await events.first().waitFor({ timeout: SHORT });
        const early = await events.allTextContents();
        assert(early.length === 1 && early[0].includes('Vantrel gave it to your radio'), `events before the radio answered: ${early}`);
        // The radio's queue report and the mesh's rebroadcast arrive while the dialog is open.
        await page.waitForFunction(() => document.querySelectorAll('[data-testid=delivery-events] li').length === 3, null, { timeout: SHORT });
        const later = (await events.allTextContents()).join(' | ');
        assert(later.includes('Your radio queued it') && later.includes('Your radio heard another radio pass it on'), `events: ${later}`);
        await reviewShot(page, 'delivery-report');
      } finally {
        if (await dialog.count()) {
          await page.keyboard.press('Escape');
          await dialog.waitFor({ state: 'detached' });
        }
      }
      const last = (await status.textContent()).trim();
      assert(last.startsWith('Repeated by the mesh'), `final status reads ${last}`);
    });

    await check('an incoming message raises the unread badge and is marked read only with the focus', async () => {
      await openChat();
      await page.locator('[data-conv="ch:0"]').click();
      const before = (await commands('mark_read')).length;
      try {
        await page.evaluate(() => (window.__focused = false));
        await page.waitForFunction(() => document.querySelector('[data-conv="ch:0"] [data-testid=unread]'), null, { timeout: SHORT });
        assert((await commands('mark_read')).length === before, 'marked read without the focus');
      } finally {
        await page.evaluate(() => {
          window.__focused = true;
          window.dispatchEvent(new Event('focus'));
        });
      }
      await page.waitForFunction(() => !document.querySelector('[data-conv="ch:0"] [data-testid=unread]'), null, { timeout: SHORT });
      const marks = await commands('mark_read');
      assert(marks.length > before && marks.at(-1).args.conv === 'ch:0', 'no mark_read after the focus came back');
      await reviewShot(page, 'chat');
      await rail('Nodes').click();
      await page.waitForFunction(() => document.querySelector('button[data-view="chat"] span.rounded-full')?.textContent?.match(/^\d+\+?$/), null, { timeout: SHORT });
    });

    await check("a name from the radio shows as its characters, never as markup", async () => {
      const pill = await page.getByTestId('radio-pill').textContent();
      assert(pill.includes(HOSTILE_NAME), `pill reads ${pill}`);
      assert((await page.locator('img[src=x]').count()) === 0, 'the name became an image');
      assert(!(await page.evaluate(() => window.__ran)), 'the name ran a script');
    });
  },
);
