// An independent accessibility engine (axe-core) over every screen and the main dialogs, in every
// theme, at 1200 px and at the window's smallest size (360 x 460), against the real core and a
// simulated radio whose traffic leaves unread messages: no critical or serious finding. The
// first finding ends the sweep and is printed. Every screen has a level-one heading in view. The
// same with a location source on, a survey recording and a long connection log. Screenshots at 360 x 460 of Nodes, Chat and Logs,
// and of the Terminal theme with its badges.
//     node tests/e2e/a11y.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { assert, painted, reviewShot, session, SHORT, showScreen } from './harness.mjs';

const tests = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const AXE = readFileSync(createRequire(join(tests, 'package.json')).resolve('axe-core/axe.min.js'), 'utf8');

const THEMES = ['Light', 'Dark', 'Night', 'High contrast', 'Terminal', 'DS', 'Pocket'];
const SIZES = [[1200, 780], [360, 460]];
const SCREENS = ['radios', 'chat', 'nodes', 'map', 'survey', 'stats', 'logs', 'scripts', 'radio', 'diagnostics', 'safety', 'flash', 'settings'];

// The radio's console chatter makes the connection log long enough to scroll.
await session('a11y', { sim: ['--tcp', '0', '--nodes', '12', '--traffic', '1', '--chatter', '1000'] }, async ({ page, simPort, url, shots, check }) => {
  // Transitions and blinking would let the engine read a colour half-way.
  const calm = () => page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
  const view = () => page.evaluate(() => document.querySelector('main')?.dataset.view);
  async function show(key) {
    if (key === (await view())) return;
    await showScreen(page, key);
    await page.locator('main [data-testid$="-screen"], main h1').first().waitFor({ timeout: SHORT });
  }
  async function palette(query) {
    await page.keyboard.press('Control+k');
    await page.getByTestId('command-palette').waitFor();
    await page.getByLabel('Search', { exact: true }).fill(query);
  }
  async function setTheme(name) {
    await palette(`theme: ${name}`);
    await page.keyboard.press('Enter');
    await page.getByTestId('command-palette').waitFor({ state: 'detached' });
  }
  // The first critical or serious finding, as text, or null.
  const audit = () =>
    page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ['violations'] });
      for (const v of r.violations)
        for (const n of v.nodes)
          if (n.impact === 'critical' || n.impact === 'serious')
            return `${n.impact} ${v.id}: ${v.help}\n     at ${n.target.join(' ')}\n     ${n.html.slice(0, 300)}\n     ${n.failureSummary?.replaceAll('\n', '\n     ')}`;
      return null;
    });
  // A level-one heading the page shows (one in a hidden pane doesn't count); one kept for screen
  // readers only (sr-only) is drawn, one pixel, and counts.
  const visibleHeadingOne = () => page.locator('main h1').evaluateAll((hs) => hs.some((h) => h.checkVisibility()));
  let where = '';
  const clean = async (what) => {
    const found = await audit();
    assert(found === null, `${where}, ${what}: ${found}`);
  };
  // The dialogs and menus, each opened, checked and closed again with Escape.
  const DIALOGS = [
    ['the command palette', null, async () => palette('')],
    ['the command palette with no match', null, async () => palette('no such thing at all')],
    ['the node menu', 'nodes', async () => page.locator('.nodes-table [data-num]').first().click({ button: 'right' })],
    ['the new-message dialog', 'chat', async () => {
      await page.getByRole('button', { name: 'New direct message' }).click();
      await page.getByTestId('new-dm').waitFor();
    }],
    ['the add-contact dialog', 'nodes', async () => {
      await page.getByRole('button', { name: 'Add contact' }).first().click();
      await page.getByTestId('add-contact').waitFor();
    }],
    ['the share-contact dialog', 'nodes', async () => {
      await page.locator('.nodes-table [data-num]').first().click();
      await page.getByTestId('node-details').getByRole('button', { name: 'Share contact' }).click();
      await page.getByTestId('share-contact').waitFor();
    }],
    ['the ask-for-missed dialog', 'chat', async () => {
      await page.locator('[data-conv="ch:0"]').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Ask for missed messages' }).click();
      await page.getByTestId('ask-missed-dialog').waitFor();
    }],
    ['the delete-messages dialog', 'chat', async () => {
      await page.locator('[data-conv="ch:0"]').click({ button: 'right' });
      await page.getByRole('menuitem', { name: "Delete this channel's messages" }).click();
      await page.getByTestId('delete-dialog').waitFor();
    }],
    ['the data-wipe dialog', 'settings', async () => {
      await page.locator('main button.btn-danger', { hasText: 'Delete…' }).first().click();
      await page.getByTestId('wipe-dialog').waitFor();
    }],
    ['the More screens menu', null, async () => {
      const more = page.getByRole('button', { name: 'More screens' });
      if ((await more.count()) === 0) return false; // only in the narrow layout
      await more.click();
      await page.getByRole('menu', { name: 'More screens' }).waitFor();
    }],
    ['the location panel', null, async () => {
      await page.getByTestId('location-button').click();
      await page.getByRole('dialog', { name: 'Location sources' }).waitFor();
    }],
    ['the new-script dialog', 'scripts', async () => {
      await page.getByRole('button', { name: 'New script' }).first().click();
      await page.getByTestId('new-script').waitFor();
    }],
  ];

  await page.goto(url);
  await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });
  await page.getByLabel('Network address').fill(`127.0.0.1:${simPort}`);
  await page.getByRole('button', { name: 'Connect', exact: true }).first().click();
  await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
  // Some message from the mesh leaves the chat's badge counting.
  await page.waitForFunction(() => /\d/.test(document.querySelector('nav[aria-label=Screens] [data-view=chat]')?.textContent ?? ''), null, { timeout: SHORT });
  await calm();
  // Evaluated, not a script element: the page's content-security policy allows no inline scripts.
  await page.evaluate(AXE);
  assert(await page.evaluate(() => typeof window.axe?.run === 'function'), 'axe-core did not load');

  await check('no critical or serious finding on any screen or main dialog, in any theme, at 1200 and 360 px', async () => {
    for (const theme of THEMES) {
      await setTheme(theme);
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        for (const key of SCREENS) {
          where = `${theme} at ${width} px`;
          await show(key);
          await clean(`the ${key} screen`);
          assert(await visibleHeadingOne(), `${where}: the ${key} screen has no level-one heading in view`);
        }
        for (const [name, screen, open] of DIALOGS) {
          if (screen) await show(screen);
          if ((await open()) === false) continue;
          await clean(name);
          await page.keyboard.press('Escape');
        }
      }
      await page.setViewportSize({ width: 1200, height: 780 });
    }
  });

  await check('no critical or serious finding with a location source on, a survey recording and a long connection log, at 1200 and 360 px', async () => {
    await setTheme('Light');
    // A location source on: the top bar's button shows which.
    await page.setViewportSize({ width: 1200, height: 780 });
    await page.getByTestId('location-button').click();
    await page.getByTestId('switch-radio').click();
    await page.getByTestId('location-pill').waitFor({ timeout: SHORT });
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Location sources' }).waitFor({ state: 'detached' });
    // A survey recording: the rail's entry carries its badge.
    await show('survey');
    await page.getByRole('button', { name: 'New survey' }).first().click();
    await page.getByRole('radio', { name: /Range test/ }).click();
    await page.getByRole('button', { name: 'Start recording' }).click();
    await page.getByTestId('recording-strip').waitFor({ timeout: SHORT });
    for (const [width, height] of [[1200, 780], [1200, 460], [360, 460]]) {
      // The survey is opened at the size before, where the rail shows it, and then resized.
      await show('survey');
      await page.setViewportSize({ width, height });
      await painted(page);
      where = `Light at ${width} x ${height}`;
      await clean('a survey recording, a location source on');
      assert(await visibleHeadingOne(), `${where}: the recording survey has no level-one heading in view`);
      await show('radios');
      if (width >= 1024) {
        // Long enough to scroll at this height.
        await page.waitForFunction(() => {
          const l = document.querySelector('[data-testid=connection-log] [aria-label="Connection log lines"]');
          return l && l.scrollHeight > l.clientHeight;
        }, null, { timeout: SHORT });
      }
      await clean('the Radios screen with its connection log');
    }
    await page.setViewportSize({ width: 1200, height: 780 });
    await show('survey');
    await page.getByRole('button', { name: 'Stop recording' }).click();
    await page.getByTestId('recording-strip').waitFor({ state: 'detached', timeout: SHORT });
    await page.getByTestId('location-stop').click();
    await page.getByTestId('location-pill').waitFor({ state: 'detached', timeout: SHORT });
  });

  await check('at 360 x 460 the node, chat and log names are readable; the Terminal badges read', async () => {
    await setTheme('Light');
    await page.setViewportSize({ width: 360, height: 460 });
    await show('nodes');
    await reviewShot(page, 'a11y-nodes-360');
    // The name's cell (beside its 36 px badge) has most of the row, and no name is cut.
    const cells = await page.locator('.nodes-table [data-num] .col-name').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().width)).filter((w) => w > 0));
    assert(cells.length > 0 && Math.min(...cells) >= 180, `the name cells are ${cells} px wide`);
    const cut = await page.getByTestId('node-name').evaluateAll((els) => els.filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent));
    assert(cut.length === 0, `cut names: ${cut}`);
    await show('chat');
    await reviewShot(page, 'a11y-chat-360');
    await show('logs');
    await reviewShot(page, 'a11y-logs-360');
    // Terminal, with the chat's badge counting again: the rail's badge and the node badges.
    await setTheme('Terminal');
    await show('nodes');
    await page.waitForFunction(() => /\d/.test(document.querySelector('nav[aria-label=Screens] [data-view=chat]')?.textContent ?? ''), null, { timeout: SHORT });
    await reviewShot(page, 'a11y-terminal-nodes-360');
    await page.setViewportSize({ width: 1200, height: 780 });
    await reviewShot(page, 'a11y-terminal-nodes-1200');
    // Read once the wide layout's badge is drawn: right after the resize the narrow one may
    // still be leaving the page, and a detached element has no computed colours.
    const badge = await (await page.waitForFunction(() => {
      const e = document.querySelector('nav[aria-label=Screens] [data-view=chat] .bg-accent');
      if (!e || !e.isConnected) return null;
      const style = getComputedStyle(e);
      return style.color && style.backgroundColor ? [style.color, style.backgroundColor] : null;
    }, null, { timeout: SHORT })).jsonValue();
    assert(badge[0] !== badge[1], `the chat badge draws ${badge[0]} on ${badge[1]}`);
  });
});
