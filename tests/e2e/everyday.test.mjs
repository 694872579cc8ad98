// Everyday work with a settings change waiting, by mouse and by keyboard alone, against the real
// core and a simulated radio with 40 nodes: the review bar takes a place of its own, so nothing
// the user works with (the message box, the node rows, the settings' controls as Tab reaches
// them) lies under it at any window size. After every everyday action the focus is on something
// the user sees that makes sense next, never left on the page (a table of actions); the location
// panel keeps Tab inside; the command palette opens again with its last search selected; and at
// 200 % zoom a conversation leaves its messages a third of the window.
//     node tests/e2e/everyday.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { assert, connectPage, coreCall, focusedText, reviewShot, session, SHORT, showScreen } from './harness.mjs';

const SIZES = [[1200, 780], [1366, 768], [800, 600], [360, 640], [360, 460]];

// The map draws with software WebGL.
const browserArgs = ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
await session('everyday', { sim: ['--tcp', '0', '--nodes', '40', '--traffic', '1'], browserArgs }, async ({ page, simPort, url, check }) => {
  const show = (key) => showScreen(page, key);
  const bar = page.getByTestId('review-bar');
  const openSection = async (name) => {
    await show('radio');
    await page.locator('nav[aria-label="Settings sections"]').getByRole('button', { name, exact: true }).click();
  };
  const queueHopLimit = async (value) => {
    await openSection('LoRa');
    const box = page.locator('[data-path="lora.hop_limit"]').getByRole('spinbutton');
    await box.fill(String(value));
    await box.press('Tab');
    await bar.waitFor();
  };
  // The controls of `root` (a selector) that the user can see, each as its name and whether the
  // review bar is what lies at the middle of its visible part. An element scrolled out of its
  // list, or clipped by a pane, is not seen and not counted.
  const coveredControls = (root, extra = '') =>
    page.evaluate(
      ({ root, extra }) => {
        const barEl = document.querySelector('[data-testid=review-bar]');
        const sel = `button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"]), [role=row]${extra}`;
        const out = [];
        for (const el of document.querySelector(root)?.querySelectorAll(sel) ?? []) {
          if (!el.checkVisibility()) continue;
          let r = el.getBoundingClientRect();
          let [l, t, rr, b] = [r.left, r.top, r.right, r.bottom];
          for (let p = el.parentElement; p; p = p.parentElement) {
            const s = getComputedStyle(p);
            if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
            const q = p.getBoundingClientRect();
            [l, t, rr, b] = [Math.max(l, q.left), Math.max(t, q.top), Math.min(rr, q.right), Math.min(b, q.bottom)];
          }
          [l, t, rr, b] = [Math.max(l, 0), Math.max(t, 0), Math.min(rr, innerWidth), Math.min(b, innerHeight)];
          if (rr - l < 2 || b - t < 2) continue;
          const hit = document.elementFromPoint((l + rr) / 2, (t + b) / 2);
          if (barEl?.contains(hit)) out.push(el.getAttribute('aria-label') || el.textContent.trim().slice(0, 30) || el.tagName);
        }
        return out;
      },
      { root, extra },
    );
  // Where the focus is, and whether its middle shows it or something else (a bar, a sticky
  // header) lies over it.
  const focusSeen = () =>
    page.evaluate(() => {
      const a = document.activeElement;
      if (!a || a === document.body) return { name: 'body', seen: false };
      const r = a.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const name = a.getAttribute('aria-label') || a.closest('[data-path]')?.dataset.path || a.textContent.trim().slice(0, 30) || a.tagName;
      return { name, seen: !!hit && (a.contains(hit) || hit.contains(a) || !!hit.closest('label')?.contains(a)) };
    });

  await connectPage(page, url, simPort);
  await queueHopLimit(5);

  await check('with a change waiting, the message box, Send, the node rows and the map\'s markers are never under the review bar', async () => {
    const found = [];
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await show('chat');
      await page.locator('[data-conv="ch:0"]').click();
      await page.getByLabel('Message', { exact: true }).waitFor();
      await bar.waitFor();
      for (const name of await coveredControls('main')) found.push(`${width}x${height} chat: ${name}`);
      if ((width === 360 && height === 640) || width === 1200) await reviewShot(page, 'everyday-review-bar-chat', `-${width}`);
      await show('nodes');
      await page.locator('.nodes-table [data-num]').first().waitFor();
      for (const name of await coveredControls('main')) found.push(`${width}x${height} nodes: ${name}`);
      if (width > 400) continue;
      // The map's markers too, in the small window where they crowd the bar.
      await show('map');
      await page.locator('main .maplibregl-marker').first().waitFor({ timeout: SHORT });
      for (const name of await coveredControls('main', ', .maplibregl-marker')) found.push(`${width}x${height} map: ${name}`);
    }
    assert(found.length === 0, `under the review bar: ${found.join('; ')}`);
  });

  await check('Tab through LoRa with a change waiting never leaves the focus under the bar or out of sight', async () => {
    const found = [];
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await openSection('LoRa');
      const first = page.locator('[data-path="lora.use_preset"], [data-path]').first();
      await first.waitFor();
      await page.locator('[data-path]').first().locator('button, input, select').first().focus();
      for (let i = 0; i < 30; i++) {
        const at = await focusSeen();
        if (!at.seen) found.push(`${width}x${height}: ${at.name}`);
        if (await page.evaluate(() => !!document.activeElement?.closest('[data-testid=review-bar]'))) break;
        await page.keyboard.press('Tab');
      }
      if (width === 360 && height === 460) await reviewShot(page, 'everyday-review-bar-lora');
    }
    assert(found.length === 0, `focused out of sight: ${found.join('; ')}`);
  });
  await page.setViewportSize({ width: 1200, height: 780 });

  const focused = () => focusedText(page);
  // Waits until the focus is on an element the user sees (drawn larger than a pixel, nothing over
  // its middle) that matches `want`: {text} (its text), {name} (its label, else its text), {within} (a selector around it), {row}
  // (its row number), {testid}, {value} (a field's value), {button} (a button of the screen).
  const focusLands = (want, what) =>
    page
      .waitForFunction(
        (want) => {
          const a = document.activeElement;
          if (!a || a === document.body || !a.checkVisibility()) return false;
          const r = a.getBoundingClientRect();
          if (r.width <= 1 || r.height <= 1) return false;
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          if (!hit || !(a.contains(hit) || hit.contains(a))) return false;
          if (want.text !== undefined && !new RegExp(want.text).test(a.textContent.trim())) return false;
          if (want.name !== undefined && !new RegExp(want.name).test(a.getAttribute('aria-label') || a.textContent.trim())) return false;
          if (want.within && !a.closest(want.within)) return false;
          if (want.row && a.getAttribute('aria-rowindex') !== want.row) return false;
          if (want.testid && a.dataset.testid !== want.testid) return false;
          if (want.value !== undefined && a.value !== want.value) return false;
          if (want.button && !(a.tagName === 'BUTTON' && a.closest('main'))) return false;
          return true;
        },
        want,
        { timeout: SHORT },
      )
      .catch(async () => {
        throw new Error(`${what}: the focus is on ${await focused()}`);
      });
  const text = (t) => ({ text: `^${t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$` });
  const pressOn = async (locator, key = 'Enter') => {
    await locator.focus();
    await page.keyboard.press(key);
  };
  const main = page.locator('main');
  const nodeRow = (i) => page.locator('.nodes-table [data-num]').nth(i);

  // [what the user does, the steps by keyboard, what the focus is on afterwards]
  const ACTIONS = [
    ['End, Home and Down in the node list at 360 px', async () => {
      await page.setViewportSize({ width: 360, height: 460 });
      await show('nodes');
      await pressOn(nodeRow(0), 'End');
      await focusLands({ row: '41' }, 'End');
      await page.keyboard.press('Home');
      await focusLands({ row: '2' }, 'Home');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
    }, { row: '4' }],
    ['Discard in the review bar goes back to the setting worked on', async () => {
      await page.setViewportSize({ width: 1200, height: 780 });
      await queueHopLimit(6);
      await pressOn(bar.getByRole('button', { name: 'Discard' }));
    }, { within: '[data-path]' }],
    ['Escape on an applied review goes back to the setting worked on', async () => {
      await queueHopLimit(6);
      await pressOn(bar.getByRole('button', { name: 'Review & apply' }));
      const dialog = page.getByTestId('review-dialog');
      await pressOn(dialog.getByRole('button', { name: 'Apply 1 change' }));
      await dialog.getByText('Saved 1 change', { exact: false }).waitFor({ timeout: SHORT });
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }, { within: '[data-path]' }],
    ['Back up now in Radio settings', async () => {
      await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
      await openSection('Backup & restore');
      await main.getByLabel(/^Passphrase \(/).fill('a good long passphrase');
      await main.getByLabel('Repeat passphrase').fill('a good long passphrase');
      await pressOn(main.getByRole('button', { name: 'Back up now' }));
      await main.getByTestId('backup-result').waitFor({ timeout: SHORT });
    }, text('Back up now')],
    ['unlocking a backup to restore it', async () => {
      await pressOn(main.getByRole('button', { name: /^Restore… / }).first());
      await main.getByLabel('Passphrase for this backup').fill('a good long passphrase');
      await page.keyboard.press('Enter');
    }, { text: '^Review \\d+ change|^Close$|^Cancel$' }],
    ['the palette\'s "Back up or restore settings"', async () => {
      await show('chat');
      await page.keyboard.press('Control+k');
      await page.getByLabel('Search', { exact: true }).fill('back up or restore');
      await page.keyboard.press('Enter');
    }, { within: '[data-testid=radio-settings]' }],
    ['Back up settings on Radios', async () => {
      await show('radios');
      await pressOn(main.getByRole('button', { name: 'Back up settings' }));
      await main.getByText(/^Saved to /).waitFor({ timeout: SHORT });
    }, text('Back up settings')],
    ['"Share this channel" in a conversation', async () => {
      await show('chat');
      await page.locator('[data-conv="ch:0"]').click();
      await pressOn(main.getByRole('button', { name: 'Share this channel' }));
    }, { within: '[data-testid=radio-settings]' }],
    ['Escape on the location panel once a source is on', async () => {
      await page.getByTestId('location-button').click();
      const panel = page.getByRole('dialog', { name: 'Location sources' });
      await pressOn(panel.getByRole('switch', { name: "The radio's position" }), 'Space');
      await page.getByTestId('location-pill').waitFor();
      await page.keyboard.press('Escape');
      await panel.waitFor({ state: 'detached' });
    }, { testid: 'location-button' }],
    ['Start recording a range test', async () => {
      await page.getByTestId('location-stop').click();
      await show('survey');
      const start = main.getByRole('button', { name: 'New survey' });
      if (await start.isEnabled()) await start.click();
      await main.getByRole('radio', { name: /Range test/ }).click();
      await pressOn(main.getByRole('button', { name: 'Start recording' }));
    }, text('Stop recording')],
    ['Stop recording', async () => {
      await page.keyboard.press('Enter');
      await main.getByRole('button', { name: 'Stop recording' }).waitFor({ state: 'detached' });
      // The survey's first export, or its name while nothing can be saved: never "Delete survey".
    }, { name: '^(Survey name|CSV)$' }],
    ['"Keep editing" by Escape in the setup wizard', async () => {
      await show('safety');
      await pressOn(main.getByRole('button', { name: 'Start setup' }));
      const wizard = page.getByTestId('setup-wizard');
      await wizard.getByLabel('Long name').fill('Typed by hand');
      await page.keyboard.press('Escape');
      await wizard.getByTestId('wizard-discard').waitFor();
      await page.keyboard.press('Escape');
      await wizard.getByTestId('wizard-discard').waitFor({ state: 'detached' });
    }, { within: '[data-testid=setup-wizard]', value: 'Typed by hand' }],
    ['Run in Scripts', async () => {
      await page.keyboard.press('Escape');
      await page.getByTestId('wizard-discard').getByRole('button', { name: 'Discard answers' }).click();
      await show('scripts');
      await main.getByRole('button', { name: 'New script', exact: true }).first().click();
      await page.getByTestId('new-script').getByRole('button', { name: /^Blank/ }).click();
      // The new script's text takes the focus once it is saved; Run is pressed after that.
      await page.waitForFunction(() => document.activeElement?.classList.contains('cm-content'), null, { timeout: SHORT });
      await pressOn(page.getByTestId('editor-bar').getByRole('button', { name: 'Run', exact: true }));
      await page.getByTestId('script-banner').waitFor({ timeout: SHORT });
    }, text('Run')],
    ['"Show it too" on the map', async () => {
      // A waypoint on the other side of the world is left out of "Show everything".
      const expire = Math.floor(Date.now() / 1000) + 3600;
      await coreCall(page, 'waypoint_send', { channel: 0, to: null, waypoint: { id: 0, latitudeI: -338600000, longitudeI: 1512000000, name: 'Far away', expire } });
      await show('map');
      const far = page.getByTestId('far-markers');
      await pressOn(far.getByRole('button', { name: 'Show it too' }));
      await far.waitFor({ state: 'detached' });
    }, { button: true }],
    ['Disconnect on Radios', async () => {
      await show('radios');
      await pressOn(main.getByRole('button', { name: 'Disconnect' }));
      await page.locator('.radio-pill.on').waitFor({ state: 'detached' });
    }, { name: '^(Connect|Network address)$' }],
  ];

  for (const [what, act, want] of ACTIONS)
    await check(`the focus after ${what}`, async () => {
      await act();
      await focusLands(want, what);
    });
  await page.setViewportSize({ width: 1200, height: 780 });

  await check('the location panel keeps Tab inside while open, and Escape gives the focus back to its button', async () => {
    await page.getByTestId('location-button').click();
    const panel = page.getByRole('dialog', { name: 'Location sources' });
    await panel.waitFor();
    for (const key of [...Array(12).fill('Tab'), ...Array(12).fill('Shift+Tab')]) {
      await page.keyboard.press(key);
      assert(await panel.evaluate((p) => p.contains(document.activeElement)), `after ${key} the focus is on ${await focused()}`);
    }
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    await focusLands({ testid: 'location-button' }, 'after Escape');
  });

  await check('the command palette opens again with the last search selected, so typing starts a new one', async () => {
    const search = page.getByLabel('Search', { exact: true });
    await page.keyboard.press('Control+k');
    await page.keyboard.type('abc');
    await page.keyboard.press('Escape');
    await page.getByTestId('command-palette').waitFor({ state: 'detached' });
    await page.keyboard.press('Control+k');
    try {
      await focusLands({ within: '[data-testid=command-palette]' }, 'the reopened palette');
      await page.keyboard.type('hop limit');
      assert((await search.inputValue()) === 'hop limit', `the search reads ${JSON.stringify(await search.inputValue())}`);
      await page.getByTestId('command-palette').getByRole('option').first().waitFor();
    } finally {
      await page.keyboard.press('Escape');
      await page.getByTestId('command-palette').waitFor({ state: 'detached' });
    }
  });

  await check('at 200 % zoom of a 1200 x 780 window (600 x 390) a conversation keeps a third of the height for its messages', async () => {
    // MQTT turned on is a serious risk: the privacy banner shows over the thread.
    const connect = async () => {
      await coreCall(page, 'connect', { target: { kind: 'tcp', host: '127.0.0.1', port: simPort } });
      await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
    };
    if (!(await page.locator('.radio-pill.on').count())) await connect();
    await coreCall(page, 'apply_changes', { dest: null, changes: [{ kind: 'module', section: 'mqtt', field: 'enabled', value: true }] });
    await coreCall(page, 'disconnect', {});
    await page.locator('.radio-pill.on').waitFor({ state: 'detached' });
    await connect();
    await page.setViewportSize({ width: 600, height: 390 });
    await show('chat');
    await page.locator('[data-conv="ch:0"]').click();
    await page.getByTestId('privacy-banner').waitFor();
    await page.getByLabel('Message', { exact: true }).waitFor();
    const thread = await page.getByTestId('thread').evaluate((t) => t.clientHeight);
    await reviewShot(page, 'everyday-chat-zoom');
    assert(thread >= 130, `the messages have ${thread} px of 390`);
    await page.setViewportSize({ width: 1200, height: 780 });
  });
});
