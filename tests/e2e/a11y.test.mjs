// An independent accessibility engine (axe-core) over every screen and the main dialogs, in every
// theme, at 1200 px and at the window's smallest size (360 x 460), against the real core and a
// simulated radio whose traffic leaves unread messages: no critical or serious finding. The
// first finding ends the sweep and is printed. Every screen has a level-one heading in view. The
// same with a location source on, a survey recording and a long connection log; with every
// picker, editor and menu open; and with more than 99 unread. Screenshots at 360 x 460 of Nodes,
// Chat and Logs, and of the Terminal theme with its badges.
//     node tests/e2e/a11y.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { assert, connectPage, LONG, painted, reviewShot, session, SHORT, showScreen, SIM_LISTENING, startProgram, testPaths } from './harness.mjs';

const tests = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const AXE = readFileSync(createRequire(join(tests, 'package.json')).resolve('axe-core/axe.min.js'), 'utf8');

const THEMES = ['Light', 'Dark', 'Night', 'High contrast', 'Terminal', 'DS', 'Pocket'];
const SIZES = [[1200, 780], [360, 460]];
const SCREENS = ['radios', 'chat', 'nodes', 'map', 'survey', 'stats', 'logs', 'scripts', 'radio', 'diagnostics', 'safety', 'flash', 'settings'];

// The radio's console chatter makes the connection log long enough to scroll.
await session('a11y', { sim: ['--tcp', '0', '--nodes', '12', '--traffic', '1', '--chatter', '1000'] }, async ({ page, simPort, url, shots, check, children }) => {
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

  await connectPage(page, url, simPort);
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

  // Every picker, editor and menu the screens open, each opened, checked and closed again; a
  // state is a screen as it stays (`open` returns nothing) or an overlay closed by `close`.
  const OPEN_STATES = [
    ['the board picker', 'flash', async () => {
      await page.getByTestId('board-box').getByRole('button', { expanded: false }).click();
      await page.getByRole('list', { name: 'Boards' }).getByRole('button').first().waitFor();
    }, async () => page.getByTestId('board-box').getByRole('button', { expanded: true }).click()],
    ['the script list', 'scripts', async () => {
      if (await page.getByRole('button', { name: 'Back to scripts' }).isVisible()) await page.getByRole('button', { name: 'Back to scripts' }).click();
      await page.locator('[data-script]').first().waitFor();
    }],
    ['the script actions menu', 'scripts', async () => {
      await page.locator('[data-script]').first().getByRole('button', { name: /^Actions for / }).click();
      await page.getByRole('menu').waitFor();
    }, async () => page.keyboard.press('Escape')],
    ['the script editor with its suggestions', 'scripts', async () => {
      await page.locator('[data-script]').first().getByRole('button').first().click();
      // Asked for at the empty last line: the list of words, and the text stays as it was.
      await page.locator('.cm-content').click();
      await page.keyboard.press('Control+End');
      await page.keyboard.press('Control+Space');
      await page.getByRole('listbox', { name: 'Suggestions' }).waitFor();
    }, async () => page.keyboard.press('Escape')],
    ['the script reference', 'scripts', async () => {
      await page.getByRole('button', { name: 'Reference', exact: true }).click();
      await page.getByRole('heading', { name: 'What you can write' }).waitFor();
    }, async () => page.getByRole('button', { name: 'Reference', exact: true }).click()],
    ['the rule builder', 'scripts', async () => {
      await page.getByRole('button', { name: 'Add a rule' }).click();
      await page.getByRole('heading', { name: 'When' }).waitFor();
    }, async () => page.keyboard.press('Escape')],
    ['the survey list with none open', 'survey', async () => {
      if (await page.getByRole('button', { name: 'Back to surveys' }).isVisible()) await page.getByRole('button', { name: 'Back to surveys' }).click();
      await page.locator('.survey-row').first().waitFor();
    }],
    ['the survey menu', 'survey', async () => {
      await page.locator('.survey-row').first().click({ button: 'right' });
      await page.getByRole('menu').waitFor();
    }, async () => page.keyboard.press('Escape')],
    ['a survey open, with its table of packets', 'survey', async () => {
      await page.locator('.survey-row').first().getByRole('button').first().click();
      await page.getByTestId('sample-table').waitFor();
    }],
    ['the conversation menu', 'chat', async () => {
      if (await page.getByRole('button', { name: 'Back to conversations' }).isVisible()) await page.getByRole('button', { name: 'Back to conversations' }).click();
      await page.locator('[data-conv="ch:0"]').click({ button: 'right' });
      await page.getByRole('menu').waitFor();
    }, async () => page.keyboard.press('Escape')],
    ['the message menu', 'chat', async () => {
      await page.locator('[data-conv="ch:0"]').click();
      await page.getByTestId('bubble').last().click({ button: 'right' });
      await page.getByRole('menu').waitFor();
    }, async () => page.keyboard.press('Escape')],
    ['the emoji picker', 'chat', async () => {
      const last = page.locator('[id^=msg-]').last();
      await last.hover();
      await last.getByRole('button', { name: 'React' }).click();
      await page.getByRole('button', { name: '👍' }).first().waitFor();
    }, async () => page.locator('[id^=msg-]').last().getByRole('button', { name: 'React' }).click()],
    ['the review bar, with one change waiting', 'radio', async () => {
      const back = page.getByRole('button', { name: 'Back to settings sections' });
      if (await back.isVisible()) await back.click();
      await page.locator('nav[aria-label="Settings sections"]').getByRole('button', { name: 'LoRa', exact: true }).click();
      const hop = page.locator('[data-path="lora.hop_limit"]').getByRole('spinbutton');
      await hop.fill(String((Number(await hop.inputValue()) % 7) + 1));
      await hop.press('Tab');
      await page.getByTestId('review-bar').waitFor();
    }],
    ['the review of that change', null, async () => {
      await page.getByTestId('review-bar').getByRole('button', { name: 'Review & apply' }).click();
      await page.getByTestId('review-dialog').waitFor();
    }, async () => {
      await page.keyboard.press('Escape');
      await page.getByTestId('review-bar').getByRole('button', { name: 'Discard' }).click();
      await page.getByTestId('review-bar').waitFor({ state: 'detached' });
    }],
    ['the More screens menu', null, async () => {
      const more = page.getByRole('button', { name: 'More screens' });
      if ((await more.count()) === 0) return false; // only in the narrow layout
      await more.click();
      await page.getByRole('menu', { name: 'More screens' }).waitFor();
    }, async () => page.keyboard.press('Escape')],
  ];

  // The moderate findings met in these states: a screen without a level-one heading, two
  // landmarks of one name, a skipped heading level, content outside every landmark. The shell's
  // context menus, which float over whichever part opened them, are left out of the last.
  const moderate = () =>
    page.evaluate(async () => {
      const floating = [...document.querySelectorAll('[role=menu]')].some((m) => !m.closest('nav'));
      const rules = ['page-has-heading-one', 'landmark-unique', 'heading-order', ...(floating ? [] : ['region'])];
      const r = await window.axe.run(document, { runOnly: rules });
      return r.violations.map((v) => `${v.impact} ${v.id} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    });

  await check('no critical or serious finding with every picker, editor and menu open, in every theme, at 1200 and 360 px; no moderate one of four kinds', async () => {
    await setTheme('Light');
    await page.setViewportSize({ width: 1200, height: 780 });
    // A script from a template, whose strings the editor colours.
    await show('scripts');
    await page.getByRole('button', { name: 'New script' }).first().click();
    await page.getByTestId('new-script').getByRole('button', { name: /^Auto-reply/ }).click();
    await page.locator('.cm-content').waitFor();
    // Two surveys recorded, the open one deleted: the other is listed, none is open.
    await show('survey');
    await page.getByRole('button', { name: 'New survey' }).first().click();
    await page.getByRole('radio', { name: /Range test/ }).click();
    await page.getByRole('button', { name: 'Start recording' }).click();
    await page.getByTestId('recording-strip').waitFor({ timeout: SHORT });
    await page.getByRole('button', { name: 'Stop recording' }).click();
    await page.getByTestId('recording-strip').waitFor({ state: 'detached', timeout: SHORT });
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Delete survey' }).click();
    await page.getByText('Pick a survey, or start a new one.').waitFor({ timeout: SHORT });
    for (const theme of THEMES) {
      await setTheme(theme);
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        where = `${theme} at ${width} px`;
        for (const [name, screen, open, close] of OPEN_STATES) {
          if (screen) await show(screen);
          if ((await open()) === false) continue;
          await clean(name);
          if (theme === 'Light') {
            const found = await moderate();
            assert(found.length === 0, `${where}, ${name}: ${found.join(' | ')}`);
          }
          await close?.();
        }
      }
      await page.setViewportSize({ width: 1200, height: 780 });
    }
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

  await check('no critical or serious finding with more than 99 unread, at 1200 and 360 px', async () => {
    // A second radio whose mesh talks fast: its channel counts past 99 in a few seconds.
    const busy = await startProgram(testPaths().radiosim, ['--tcp', '0', '--nodes', '3', '--traffic-ms', '40'], SIM_LISTENING);
    children.push(busy.child);
    await setTheme('Light');
    await page.setViewportSize({ width: 1200, height: 780 });
    await show('radios');
    await page.getByRole('button', { name: 'Disconnect' }).click();
    await page.getByLabel('Network address').fill(`127.0.0.1:${busy.match[1]}`);
    await page.locator('form:has([aria-label="Network address"])').getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
    await show('nodes');
    const chat = page.locator('nav[aria-label=Screens] [data-view=chat]');
    await page.waitForFunction(() => document.querySelector('nav[aria-label=Screens] [data-view=chat]')?.textContent.includes('99+'), null, { timeout: LONG });
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await painted(page);
      where = `Light at ${width} px`;
      await chat.filter({ hasText: '99+' }).waitFor();
      await clean('the rail with more than 99 unread');
    }
    await page.setViewportSize({ width: 1200, height: 780 });
  });
});
