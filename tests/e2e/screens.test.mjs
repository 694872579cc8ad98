// Every control of the Radios, Nodes and Chat screens pressed against the real core and a
// simulated radio: the scans answer as commands (an error shown as one), controls of screens
// still to come are disabled with their reason, the radio is lost and comes back (the pill and
// the Radios card say so, "Retry now" and "Stop" work, the history stays readable meanwhile),
// the message search folds case beyond ASCII, and the node list sorts, keeps still under the
// pointer and takes the arrow keys. Screenshots at 1200 and 700 px, light and dark.
//     node tests/e2e/screens.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { join } from 'node:path';

import { assert, reviewShot, session, setTheme, SHORT, SIM_LISTENING, startProgram } from './harness.mjs';

// Its answers come late enough to see a request wait for them.
const SIM_ARGS = ['--nodes', '12', '--traffic', '0', '--delay', '2500'];
const NOT_FOUND = /^Command \S+ not found$/;

await session('screens', { sim: ['--tcp', '0', ...SIM_ARGS] }, async (s) => {
  const { page, check, shots, simPort, children } = s;
  let sim = s.sim;
  const rail = (name) => page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: new RegExp(`^${name}(, |$)`) }).first();
  const main = page.locator('main');
  const pill = page.getByTestId('radio-pill');
  const commands = (name) => page.evaluate((n) => window.__commands.filter((c) => c.cmd === n), name);
  const answerOf = (c) => page.evaluate((id) => window.__answers[id], c.id);
  const waitAnswer = (name) =>
    page.waitForFunction((n) => window.__commands.some((c) => c.cmd === n && window.__answers[c.id]), name, { timeout: SHORT });
  const notFound = () =>
    page.evaluate((re) => Object.values(window.__answers).filter((a) => !a.ok && new RegExp(re).test(a.error)).map((a) => a.error), NOT_FOUND.source);
  const show = async (view) => {
    await rail(view).click();
    await page.waitForFunction((v) => document.querySelector('main')?.dataset.view === v, view.toLowerCase());
  };
  async function connect() {
    await show('Radios');
    await page.getByLabel('Network address').fill(`127.0.0.1:${simPort}`);
    await page.locator('form:has([aria-label="Network address"])').getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
  }
  async function startSim() {
    sim = await startProgram(s.radiosim, ['--tcp', String(simPort), ...SIM_ARGS], SIM_LISTENING);
    children.push(sim.child);
  }
  function stopSim() {
    sim.child.removeAllListeners('exit');
    sim.child.kill('SIGTERM');
  }
  async function screenshots(name) {
    for (const [width, height] of [[1200, 780], [700, 780]])
      for (const theme of ['light', 'dark']) {
        await setTheme(page, theme);
        await page.setViewportSize({ width, height });
        await reviewShot(page, name, `-${width}-${theme}`);
      }
    await page.setViewportSize({ width: 1200, height: 780 });
  }

  await page.goto(s.url);
  await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });

  await check('the Bluetooth scan is a command, and a failed scan shows its error, not an empty result', async () => {
    const section = page.locator('section[aria-label="Bluetooth"]');
    await section.getByRole('button', { name: 'Scan' }).click();
    await waitAnswer('scan_ble');
    await section.getByRole('button', { name: 'Scan' }).waitFor({ timeout: SHORT });
    const [c] = await commands('scan_ble');
    const a = await answerOf(c);
    assert(c.args.seconds === 6, `scan_ble sent ${JSON.stringify(c.args)}`);
    const text = await section.textContent();
    if (a.ok) assert(a.value.length > 0 || text.includes('No Meshtastic radios found nearby.'), `after a scan: ${text}`);
    else {
      assert(!NOT_FOUND.test(a.error), `scan_ble answered ${a.error}`);
      assert((await section.getByRole('alert').textContent()) === a.error, `the error is not shown: ${text}`);
    }
  });

  await check('"Find on this network" runs the search and tells a failure from an empty network', async () => {
    const section = page.locator('section[aria-label="Network"]');
    await section.getByRole('button', { name: 'Find on this network' }).click();
    await waitAnswer('scan_network');
    await section.getByRole('button', { name: 'Find on this network' }).waitFor({ timeout: SHORT });
    const [c] = await commands('scan_network');
    const a = await answerOf(c);
    const text = await section.textContent();
    if (a.ok) assert(text.includes('No radios announced themselves.') || a.value.length > 0, `after a search: ${text}`);
    else {
      assert(!NOT_FOUND.test(a.error), `scan_network answered ${a.error}`);
      assert((await page.getByTestId('net-error').textContent()) === a.error, `error not shown: ${text}`);
      assert(!text.includes('No radios announced themselves.'), 'a failed search reads as an empty network');
    }
  });

  await check('the diagnostics toggle shows the connection checks', async () => {
    await page.getByRole('button', { name: 'Radio not showing up? Run diagnostics' }).click();
    await page.getByTestId('connection-checks').locator('[data-finding]').first().waitFor({ timeout: SHORT });
    await page.getByRole('button', { name: 'Hide diagnostics' }).click();
    await page.getByTestId('connection-checks').waitFor({ state: 'detached' });
  });

  await check('the connection log is reachable on a narrow window', async () => {
    await page.setViewportSize({ width: 900, height: 780 });
    assert(!(await page.getByTestId('connection-log').isVisible()), 'the side log shows at 900 px');
    await page.getByRole('button', { name: 'Show the connection log' }).click();
    await page.getByTestId('connection-log-inline').waitFor();
    await page.getByRole('button', { name: 'Hide the connection log' }).click();
    await page.setViewportSize({ width: 1200, height: 780 });
  });

  await connect();

  await check('the radio card, the top bar and the Nodes screen count the same nodes, the label gives the port', async () => {
    await show('Nodes');
    await page.waitForFunction(() => document.querySelector('[data-testid=heard]')?.textContent === '12 heard', null, { timeout: SHORT });
    await show('Radios');
    const card = await page.locator('section[aria-label="This radio"] dl').textContent();
    assert(/Nodes heard\s*12\b/.test(card), `card reads ${card}`);
    assert((await page.getByTestId('radio-stats').textContent()).includes('Nodes 12'), 'top bar count');
    assert((await pill.textContent()).includes(`Network · 127.0.0.1:${simPort}`), `pill reads ${await pill.textContent()}`);
  });

  await check('every enabled control of the Radios screen answers without a missing command', async () => {
    const skip = /^(Disconnect|Connect|Scan|Find on this network|Dismiss)$/;
    const labels = await main.locator('button:not([disabled])').evaluateAll((bs) => bs.map((b) => (b.getAttribute('aria-label') || b.textContent).trim()));
    for (const label of labels) {
      if (skip.test(label)) continue;
      const b = main.getByRole('button', { name: label, exact: true }).first();
      if (!(await b.isVisible()) || (await b.isDisabled())) continue;
      await b.click();
      await page.keyboard.press('Escape');
      await show('Radios');
    }
    assert((await notFound()).length === 0, `missing: ${await notFound()}`);
  });

  await check('a disabled primary button looks disabled in the dark theme', async () => {
    await page.evaluate(() => document.documentElement.dataset.theme !== 'dark' && document.querySelector('[data-testid=theme-toggle]').click());
    await page.getByLabel('Network address').fill('');
    const connectButton = page.locator('section[aria-label="Network"] form button');
    const look = await connectButton.evaluate((b) => {
      const enabled = document.createElement('button');
      enabled.className = 'btn btn-primary';
      document.body.append(enabled);
      const pair = [getComputedStyle(b).backgroundColor, getComputedStyle(enabled).backgroundColor];
      enabled.remove();
      return pair;
    });
    assert(look[0] !== look[1], `disabled and enabled primary buttons share ${look[0]}`);
    await page.evaluate(() => document.querySelector('[data-testid=theme-toggle]').click());
  });

  await screenshots('radios');

  await check('the node list sorts by name and by last heard, names carry tooltips, the rows take the arrow keys', async () => {
    await show('Nodes');
    const order = () => page.locator('.nodes-table [data-num]').evaluateAll((rows) => rows.map((r) => Number(r.dataset.num)));
    await page.getByLabel('Sort nodes').selectOption('name');
    const names = await page.getByTestId('node-name').allTextContents();
    const sorted = [...names].sort((a, b) => a.localeCompare(b, undefined, { sensitivity: 'base' }));
    assert(JSON.stringify(names) === JSON.stringify(sorted), `by name: ${names}`);
    const title = await page.getByTestId('node-name').first().getAttribute('title');
    assert(title === names[0], 'a truncated name has no tooltip');
    await page.getByLabel('Sort nodes').selectOption('heard');
    const rows = await order();
    await page.locator('.nodes-table [data-num]').first().click();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    const focused = await page.evaluate(() => Number(document.activeElement?.dataset?.num));
    assert(focused === rows[2], `focus on ${focused}, rows ${rows}`);
    assert((await page.getByTestId('detail-name').textContent()) !== '', 'no node selected');
    await page.keyboard.press('Home');
    assert((await page.evaluate(() => Number(document.activeElement?.dataset?.num))) === rows[0], 'Home');
  });

  await check('node badge text reads on the colour as drawn, in the light and the dark theme', async () => {
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => document.documentElement.dataset.theme !== t && document.querySelector('[data-testid=theme-toggle]').click(), theme);
      const worst = await page.evaluate(() => {
        const channels = (c) => {
          const n = c.match(/[\d.]+/g).map(Number);
          return (c.startsWith('color(') ? n.slice(0, 3).map((v) => v * 255) : n.slice(0, 3));
        };
        const lum = (c) => {
          const [r, g, b] = channels(c).map((v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        let low = Infinity;
        for (const el of document.querySelectorAll('.who')) {
          const s = getComputedStyle(el);
          const [a, b] = [lum(s.color), lum(s.backgroundColor)];
          low = Math.min(low, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05));
        }
        return low;
      });
      assert(worst >= 4.5, `${theme}: a badge reads at ${worst.toFixed(2)}:1`);
    }
    await page.evaluate(() => document.documentElement.dataset.theme !== 'light' && document.querySelector('[data-testid=theme-toggle]').click());
  });

  await check('the node details answer, can stop waiting, and name the node', async () => {
    const details = page.getByTestId('node-details');
    for (const label of ['Trace route', 'Battery & signal', 'Ask position']) {
      await details.getByRole('button', { name: label }).click();
      const waiting = page.getByTestId('node-waiting');
      await waiting.waitFor({ timeout: SHORT });
      // the local actions stay available while a request waits
      assert(!(await details.getByRole('button', { name: 'Share contact' }).isDisabled()), 'share disabled while waiting');
      await waiting.getByRole('button', { name: 'Stop waiting' }).click();
      await waiting.waitFor({ state: 'detached', timeout: SHORT });
    }
    await details.getByRole('button', { name: 'Show CLI commands' }).click();
    await details.getByRole('button', { name: 'Hide CLI commands' }).click();
    await details.getByRole('button', { name: 'Share contact' }).click();
    await page.getByTestId('share-contact').waitFor();
    await page.getByTestId('share-contact').getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Add contact' }).first().click();
    await page.getByTestId('add-contact').waitFor();
    assert((await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === 'Contact link', 'link field not focused');
    await page.keyboard.press('Escape');
    await page.getByTestId('add-contact').waitFor({ state: 'detached' });
    assert((await notFound()).length === 0, `missing: ${await notFound()}`);
  });

  await screenshots('nodes');

  await check('the new-message dialog focuses its field, lists by name, says when nothing matches, and hands on the focus', async () => {
    await show('Chat');
    await page.getByRole('button', { name: 'New direct message' }).click();
    const dialog = page.getByTestId('new-dm');
    await dialog.waitFor();
    assert((await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === 'Search nodes by name or ID', 'field not focused');
    const names = await dialog.locator('[data-testid=dm-candidate] span.truncate').allTextContents();
    const sorted = [...names].sort((a, b) => a.localeCompare(b, undefined, { sensitivity: 'base' }));
    assert(names.length === 12 && JSON.stringify(names) === JSON.stringify(sorted), `listed ${names}`);
    await reviewShot(page, 'new-dm');
    await page.keyboard.type('no such node');
    assert((await page.getByTestId('dm-none').textContent()).trim() === 'No node matches “no such node”.', 'no-match text');
    await page.getByLabel('Search nodes by name or ID').fill('');
    await dialog.locator('[data-testid=dm-candidate]').first().click();
    await dialog.waitFor({ state: 'detached' });
    assert((await page.getByTestId('thread-title').textContent()) === names[0], 'another conversation opened');
    assert((await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === 'Message', 'focus not on the composer');
    await page.keyboard.type('Hello there');
    await page.keyboard.press('Enter');
    await page.locator('[data-conv^="dm:"]').first().waitFor({ timeout: SHORT });
  });

  await check('a direct conversation menu holds "Copy name" once', async () => {
    const row = page.locator('[data-conv^="dm:"]').first();
    await row.click({ button: 'right' });
    const items = await page.getByRole('menuitem').allTextContents();
    assert(items.filter((t) => t.includes('Copy name')).length === 1, `menu: ${items}`);
    await page.keyboard.press('Escape');
  });

  await check('the message search folds case in every script and keeps % literal', async () => {
    await page.locator('[data-conv="ch:0"]').click();
    const box = page.getByLabel('Message', { exact: true });
    for (const text of ['Überall Grüße', '100% sicher']) {
      await box.fill(text);
      await box.press('Enter');
      await page.getByTestId('bubble').filter({ hasText: text }).waitFor({ timeout: SHORT });
    }
    const search = page.getByLabel('Search messages');
    for (const [query, count] of [['überall', 1], ['GRÜSSE', 1], ['%', 1], ['_', 0]]) {
      await search.fill(query);
      await page.waitForFunction(([q, n]) => {
        const c = document.querySelector('[data-testid=search-count]');
        return c?.textContent === `${n} found`;
      }, [query, count], { timeout: SHORT }).catch(async () => {
        throw new Error(`"${query}": ${await page.locator('aside[aria-label=Conversations]').textContent()}`);
      });
    }
    await search.fill('');
  });

  await screenshots('chat');

  await check('a lost radio shows as reconnecting with its reason, the history stays readable, "Retry now" brings it back', async () => {
    stopSim();
    await page.getByTestId('pill-reconnecting').waitFor({ timeout: SHORT });
    assert((await pill.textContent()).includes(`Reconnecting · Network · 127.0.0.1:${simPort}`), `pill reads ${await pill.textContent()}`);
    await show('Chat');
    await page.getByTestId('read-only').waitFor();
    await page.getByTestId('bubble').filter({ hasText: 'Überall Grüße' }).waitFor();
    assert(await page.getByLabel('Message', { exact: true }).isDisabled(), 'the composer takes text without a radio');
    await screenshots('chat-reconnecting');
    await show('Nodes');
    await page.getByTestId('read-only').waitFor();
    assert((await page.getByTestId('heard').textContent()) === '12 heard', 'the node history went away');
    await screenshots('nodes-reconnecting');
    await show('Radios');
    const reason = await page.getByTestId('reconnect-reason').textContent();
    assert(reason.includes('Connection lost; reconnecting…'), `reason reads ${reason}`);
    await screenshots('radios-reconnecting');
    await startSim();
    // The core's own next attempt, at most 2 s away, may win the race; then the pill is back all the same.
    const retried = await page.getByTestId('reconnecting').getByRole('button', { name: 'Retry now' }).click({ timeout: 1500 }).then(() => true, () => false);
    await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
    if (retried) assert((await commands('connect')).length === 2, 'Retry now sent no connect');
  });

  await check('"Stop" ends the reconnecting, and the closed history leaves the screens', async () => {
    stopSim();
    await page.getByTestId('reconnecting').waitFor({ timeout: SHORT });
    await page.getByTestId('reconnecting').getByRole('button', { name: 'Stop' }).click();
    await page.locator('.radio-pill:not(.on)').waitFor({ timeout: SHORT });
    await page.waitForFunction(() => document.querySelector('[data-testid=radio-pill]')?.textContent.includes('No radio connected'), null, { timeout: SHORT });
    await show('Chat');
    await page.getByText('Connect a radio to see its channels and messages.').waitFor({ timeout: SHORT });
    const badge = await rail('Chat').textContent();
    assert(!/\d/.test(badge), `the rail still counts unread: ${badge}`);
  });
});
