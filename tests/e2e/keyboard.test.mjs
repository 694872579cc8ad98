// The page with the keyboard alone, against the real core and a simulated radio: menus, dialogs
// and the palette give the focus back to the control that opened them (or to the field a palette
// entry opened), dialogs start on their first field or action rather than Close, "Message" on a
// node lands in the composer, the new-message dialog's nodes are one list moved with the arrow
// keys, and the map's markers and the map itself open their menus from the menu key or Shift+F10.
//     node tests/e2e/keyboard.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { assert, connectPage, session, SHORT } from './harness.mjs';

await session(
  'keyboard',
  { sim: ['--tcp', '0', '--nodes', '8', '--traffic', '0'], browserArgs: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'] },
  async ({ page, simPort, url, check }) => {
    const focused = () =>
      page.evaluate(() => {
        const a = document.activeElement;
        return a === document.body ? 'body' : (a?.getAttribute('aria-label') || a?.dataset.num || a?.textContent?.trim() || a?.tagName);
      });
    const show = async (key) => {
      await page.locator(`nav[aria-label=Screens] button[data-view="${key}"]`).click();
      await page.waitForFunction((v) => document.querySelector('main')?.dataset.view === v, key);
    };
    const row = (i = 0) => page.locator('.nodes-table [data-num]').nth(i);
    const waitFocus = (want, what) =>
      page.waitForFunction((w) => {
        const a = document.activeElement;
        return a !== document.body && (a?.getAttribute('aria-label') === w || a?.dataset.num === w || a?.textContent?.trim() === w);
      }, want, { timeout: SHORT }).catch(async () => {
        throw new Error(`${what}: the focus is on ${await focused()}, not ${want}`);
      });

    await connectPage(page, url, simPort);
    await show('nodes');
    await row().waitFor({ timeout: SHORT });

    await check('a node row menu opens from Shift+F10 and the menu key, and gives the focus back on Escape and on a choice', async () => {
      await row().focus();
      const num = await row().getAttribute('data-num');
      for (const key of ['Shift+F10', 'ContextMenu']) {
        await page.keyboard.press(key);
        await page.getByRole('menu').waitFor();
        await page.keyboard.press('Escape');
        await page.getByRole('menu').waitFor({ state: 'detached' });
        await waitFocus(num, `after Escape on the menu from ${key}`);
      }
      await page.keyboard.press('Shift+F10');
      await page.getByRole('menuitem', { name: 'Copy ID' }).click();
      await waitFocus(num, 'after "Copy ID"');
    });

    await check('a dialog starts on its first field, and Escape gives the focus back to its button', async () => {
      const add = page.getByRole('button', { name: 'Add contact' }).first();
      await add.focus();
      await page.keyboard.press('Enter');
      await page.getByTestId('add-contact').waitFor();
      await waitFocus('Contact link', 'in the add-contact dialog');
      await page.keyboard.press('Escape');
      await page.getByTestId('add-contact').waitFor({ state: 'detached' });
      await waitFocus('Add contact', 'after the add-contact dialog');
    });

    await check('a dialog without a field starts on its action, not on Close, and gives the focus back', async () => {
      await row().click();
      const share = page.getByTestId('node-details').getByRole('button', { name: 'Share contact' });
      await share.focus();
      await page.keyboard.press('Enter');
      await page.getByTestId('share-contact').waitFor();
      await waitFocus('Copy link', 'in the share dialog');
      await page.keyboard.press('Escape');
      await page.getByTestId('share-contact').waitFor({ state: 'detached' });
      await waitFocus('Share contact', 'after the share dialog');
    });

    await check('the palette gives the focus back on Escape, and to the setting a choice opened', async () => {
      await row(1).focus();
      const num = await row(1).getAttribute('data-num');
      // The search field has the focus as soon as Ctrl+K has been handled, so keys typed right
      // after it on a busy page are never lost to the screen behind.
      const focusedAtOnce = await page.evaluate(() => {
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true }));
        return document.activeElement?.getAttribute('aria-label');
      });
      assert(focusedAtOnce === 'Search', `right after Ctrl+K the focus is on ${focusedAtOnce}, not the palette's search`);
      await page.keyboard.press('Escape');
      await waitFocus(num, 'after Escape on the palette');
      await page.keyboard.press('Control+k');
      await page.getByTestId('command-palette').waitFor();
      await page.keyboard.press('Escape');
      await waitFocus(num, 'after Escape on the palette');
      await page.keyboard.press('Control+k');
      await page.keyboard.type('hop limit');
      await page.getByRole('option', { name: /Hop limit/ }).first().waitFor();
      await page.keyboard.press('Enter');
      await waitFocus('Hop limit', 'after choosing a setting in the palette');
      // A screen chosen in the palette: the first thing of it in sight (the Logs screen's heading
      // is for screen readers only, so its first tab), where the old screen's row was.
      await page.keyboard.press('Control+k');
      await page.keyboard.type('logs');
      await page.keyboard.press('Enter');
      await waitFocus('Log', 'after choosing a screen in the palette');
      await show('nodes');
    });

    await check('"Message" on a node lands in its conversation\'s composer', async () => {
      await row().click();
      const name = await page.getByTestId('detail-name').textContent();
      await page.getByTestId('node-details').getByRole('button', { name: 'Message' }).focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction((n) => document.querySelector('[data-testid=thread-title]')?.textContent === n, name);
      await waitFocus('Message', 'after "Message"');
    });

    await check('the new-message dialog is one list: one Tab stop, moved with the arrow keys', async () => {
      await page.getByRole('button', { name: 'New direct message' }).click();
      const dialog = page.getByTestId('new-dm');
      await dialog.waitFor();
      // Tabbing round the dialog stops at the search field, the list (once) and Close.
      const stops = [];
      for (let i = 0; i < 6; i++) {
        await page.keyboard.press('Tab');
        const at = await page.evaluate(() => {
          const a = document.activeElement;
          return a?.closest('[data-testid=new-dm]') ? a.getAttribute('role') || a.getAttribute('aria-label') : null;
        });
        if (at) stops.push(at);
      }
      assert(new Set(stops).size === 3 && ['combobox', 'listbox', 'Close'].every((s) => stops.includes(s)), `Tab stops: ${stops}`);
      await page.getByLabel('Search nodes by name or ID').focus();
      const names = await dialog.locator('[data-testid=dm-candidate] span.truncate').allTextContents();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      const active = await dialog.getByRole('option', { selected: true }).locator('span.truncate').textContent();
      assert(active === names[2], `highlighted ${active}, the third is ${names[2]}`);
      await page.keyboard.press('Enter');
      await dialog.waitFor({ state: 'detached' });
      assert((await page.getByTestId('thread-title').textContent()) === names[2], 'another conversation opened');
      await waitFocus('Message', 'after picking from the list');
    });

    await check('map markers are named buttons whose menu, and the map\'s, open from the keyboard', async () => {
      await show('map');
      const marker = page.locator('.map-node').first();
      await marker.waitFor({ timeout: SHORT });
      const label = await marker.getAttribute('aria-label');
      assert((await marker.evaluate((e) => e.tagName)) === 'BUTTON' && /^Node \d+, /.test(label ?? ''), `marker: ${label}`);
      await marker.focus();
      await page.keyboard.press('Shift+F10');
      await page.getByRole('menuitem', { name: 'Message' }).waitFor();
      await page.keyboard.press('Escape');
      await waitFocus(label, 'after the marker menu');
      await page.locator('.maplibregl-canvas').focus();
      await page.keyboard.press('ContextMenu');
      await page.getByRole('menuitem', { name: 'Copy coordinates' }).waitFor();
      await page.keyboard.press('Escape');
      await page.getByRole('menu').waitFor({ state: 'detached' });
    });
  },
);
