// The frame and the privacy controls against the real core and a simulated radio: the audio
// output opened only by the first sound, the safety badge only on a connected radio's picture,
// the top bar on one line at every width with a location source on, the radio chip's menu, the
// text-field menu, the chat screen's privacy banner, and the chat delete dialog (Cancel, then
// deleting) reaching the core and clearing the packet list.
//     node tests/e2e/shell.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { join } from 'node:path';

import { assert, coreCall, painted, reviewShot, session, SHORT } from './harness.mjs';

const LONG_NAME = 'Helsinki Harbour Relay';

// Counts the audio outputs the page opens and keeps its console warnings.
const watchAudio = (page) =>
  page.addInitScript(() => {
    window.__audioOpened = 0;
    const Real = window.AudioContext;
    if (Real)
      window.AudioContext = class extends Real {
        constructor(...a) {
          super(...a);
          window.__audioOpened++;
        }
      };
  });

await session(
  'shell',
  {
    // Every answer of the radio comes late, so the configuration exchange is seen half done.
    sim: ['--tcp', '0', '--nodes', '4', '--traffic', '0', '--delay', '1500', '--name', LONG_NAME],
    viewport: { width: 1200, height: 780 },
    setup: watchAudio,
  },
  async ({ page, url, simPort, shots, check }) => {
    const warnings = [];
    page.on('console', (m) => /AudioContext/i.test(m.text()) && warnings.push(m.text()));
    const commands = (name) => page.evaluate((n) => window.__commands.filter((c) => c.cmd === n), name);
    const rail = (name) => page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: new RegExp(`^${name}(, |$)`) }).first();
    const show = async (label, view) => {
      await rail(label).click();
      await page.locator(`main[data-view="${view}"]`).waitFor();
    };
    const menuItems = () => page.getByRole('menuitem').allTextContents();

    await page.goto(url);
    await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });

    await check('the audio output opens only with the first sound, not on load or pointer moves', async () => {
      await page.mouse.move(200, 200);
      await page.mouse.move(400, 300);
      await page.keyboard.press('Shift');
      // Whatever the moves and the key set off has run once the page draws again.
      await painted(page);
      assert((await page.evaluate(() => window.__audioOpened)) === 0, 'an audio output opened before any sound');
      // The theme button plays "select".
      await page.getByTestId('theme-toggle').click();
      await page.getByTestId('theme-toggle').click();
      await page.waitForFunction(() => window.__audioOpened === 1, null, { timeout: SHORT });
      assert(warnings.length === 0, `console: ${warnings.join(' | ')}`);
    });

    await check('the safety badge counts only once the radio is connected', async () => {
      await page.getByLabel('Network address').fill(`127.0.0.1:${simPort}`);
      // While connecting and configuring, the half-loaded picture gives no count. The pill and
      // the badge are read together at every change of the page until the pill is on, so a
      // render between two reads can't show the connected badge as one seen while connecting.
      await page.evaluate(() => {
        window.__badgesWhileConnecting = [];
        const look = () => {
          if (document.querySelector('.radio-pill.on')) return observer.disconnect();
          const badge = document.querySelector('button[data-view="safety"]')?.querySelectorAll('span.rounded-full') ?? [];
          for (const e of badge) window.__badgesWhileConnecting.push(e.textContent);
        };
        const observer = new MutationObserver(look);
        observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        look();
      });
      await page.locator('form:has([aria-label="Network address"])').getByRole('button', { name: 'Connect', exact: true }).click();
      await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
      const seen = new Set(await page.evaluate(() => window.__badgesWhileConnecting));
      assert(seen.size === 0, `badge while connecting: ${[...seen]}`);
      await page.waitForFunction(() => /\d/.test(document.querySelector('button[data-view="safety"]')?.textContent ?? ''), null, { timeout: SHORT });
    });

    await check('the top bar keeps one line and the whole radio name at every width, a location source on', async () => {
      await coreCall(page, 'position_set', { source: 'computer', on: true, port: null, baud: null });
      await coreCall(page, 'position_push', { fix: { source: 'computer', time: Date.now(), lat: 60.17, lon: 24.94, alt: null, accuracy: 10 } });
      await page.getByTestId('location-pill').waitFor({ timeout: SHORT });
      // A wardrive records the location, so the pill reads "Recording location" and takes more room.
      const started = await coreCall(page, 'survey_start', { kind: 'wardrive', name: 'Top bar', pingSecs: null });
      assert(started.ok, `survey_start answered ${JSON.stringify(started)}`);
      await page.getByTestId('location-pill').getByText('Recording location').waitFor({ timeout: SHORT });
      for (const width of [1200, 1024, 900, 768, 700]) {
        await page.setViewportSize({ width, height: 780 });
        await painted(page);
        const m = await page.evaluate(() => {
          const box = (el) => el.getBoundingClientRect();
          const name = document.querySelector('.radio-pill b');
          const pill = document.querySelector('.radio-pill');
          const bar = document.querySelector('.top-bar');
          const clipped = [...bar.querySelectorAll('*')].some((el) => box(el).right > box(bar).right + 0.5 && el.getClientRects().length);
          // The lines a piece of the bar's text takes: the distinct tops of its text boxes.
          const lines = (el) => {
            const tops = new Set();
            const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
            for (let t = walk.nextNode(); t; t = walk.nextNode()) {
              if (!t.textContent.trim()) continue;
              const r = document.createRange();
              r.selectNodeContents(t);
              for (const rect of r.getClientRects()) if (rect.width > 0) tops.add(Math.round(rect.top / 4));
            }
            return tops.size;
          };
          // Text cut at an edge: the pill's link and board truncated, or a figure clipped by its row
          // (one that wrapped onto the hidden second line is left out whole, which is fine).
          const stats = document.querySelector('[data-testid=radio-stats]');
          const cut = [];
          const rest = pill.querySelector('.truncate');
          if (rest) {
            const text = document.createRange();
            text.selectNodeContents(rest);
            if (text.getBoundingClientRect().width > box(rest).width + 0.5) cut.push(`pill: ${rest.textContent.trim()}`);
          }
          for (const item of stats?.querySelectorAll(':scope > span') ?? []) {
            const [r, c] = [box(item), box(stats)];
            const shown = r.top < c.bottom - 0.5;
            if (shown && (r.right > c.right + 0.5 || r.bottom > c.bottom + 0.5)) cut.push(item.textContent);
          }
          return {
            cut,
            name: name.textContent,
            nameRight: box(name).right,
            pillRight: box(pill).right,
            location: lines(document.querySelector('[data-testid=location-pill]')),
            bar: box(bar).height,
            clipped,
          };
        });
        assert(m.name === 'Helsinki Harbour Relay', `${width}: name ${m.name}`);
        assert(m.nameRight <= m.pillRight + 0.5, `${width}: the name is cut (${m.nameRight} past ${m.pillRight})`);
        assert(m.location === 1, `${width}: the location pill takes ${m.location} lines`);
        assert(m.bar <= 53 && !m.clipped, `${width}: the bar is ${m.bar} px high, clipped ${m.clipped}`);
        // At 1200 px the whole pill shows; narrower, its link and board may give way.
        assert(m.cut.filter((c) => width === 1200 || !c.startsWith('pill:')).length === 0, `${width}: text cut: ${m.cut.join(' | ')}`);
        await reviewShot(page, 'shell-topbar', `-${width}`);
      }
      await page.setViewportSize({ width: 1200, height: 780 });
      await coreCall(page, 'survey_stop', {});
      await coreCall(page, 'position_set', { source: 'computer', on: false, port: null, baud: null });
    });

    await check("the radio chip's chevron opens the radio's menu, whose items act", async () => {
      await page.getByRole('button', { name: 'Radio menu' }).click();
      const items = await menuItems();
      for (const want of ['Radio settings', 'Safety audit', 'Check this radio', 'Copy name', 'Disconnect'])
        assert(items.some((t) => t.includes(want)), `the menu lacks ${want}: ${items}`);
      await page.getByRole('menuitem', { name: 'Safety audit' }).click();
      await page.locator('main[data-view="safety"]').waitFor();
    });

    await check('the privacy banner names the serious risks and leads to the audit', async () => {
      // MQTT on is a serious risk; the radio's picture has it after the next configuration exchange.
      const applied = await coreCall(page, 'apply_changes', { dest: null, changes: [{ kind: 'module', section: 'mqtt', field: 'enabled', value: true }] });
      assert(applied.ok, `apply_changes answered ${JSON.stringify(applied)}`);
      await coreCall(page, 'disconnect', {});
      await page.locator('.radio-pill.on').waitFor({ state: 'detached' });
      await coreCall(page, 'connect', { target: { kind: 'tcp', host: '127.0.0.1', port: simPort } });
      await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
      await show('Chat', 'chat');
      const banner = page.getByTestId('privacy-banner');
      await banner.waitFor({ timeout: SHORT });
      const text = (await banner.locator('p').textContent()).trim();
      assert(/^\d+ privacy risks? on this radio: (.+; )?MQTT sends traffic to the internet(; .+)?\.$/.test(text), `banner reads ${text}`);
      await reviewShot(page, 'shell-privacy-banner');
      await banner.getByRole('button', { name: 'Review and fix' }).click();
      await page.locator('main[data-view="safety"]').waitFor();
    });

    await check('the text-field menu cuts, pastes and selects in the composer', async () => {
      await show('Chat', 'chat');
      const box = page.getByLabel('Message', { exact: true });
      await box.fill('alpha beta');
      await box.click({ button: 'right' });
      const items = await menuItems();
      assert(JSON.stringify(items.map((t) => t.replace(/Ctrl\+\w$/, '').trim())) === JSON.stringify(['Cut', 'Copy', 'Paste', 'Select all']), `items ${items}`);
      assert(await page.getByRole('menuitem', { name: /^Cut/ }).isDisabled(), 'Cut without a selection');
      await page.getByRole('menuitem', { name: /^Select all/ }).click();
      assert((await box.evaluate((el) => [el.selectionStart, el.selectionEnd].join())) === '0,10', 'Select all selected nothing');
      await box.click({ button: 'right' });
      await page.getByRole('menuitem', { name: /^Cut/ }).click();
      // Cut writes the clipboard first and empties the field after: wait a bounded while for it.
      await page.waitForFunction((el) => el.value === '', await box.elementHandle(), { timeout: SHORT }).catch(() => {});
      assert((await box.inputValue()) === '', `after Cut: ${await box.inputValue()}`);
    });

    await check("the delete dialog cancels without a word to the core, and deleting clears the channel's texts from the packet list", async () => {
      await show('Chat', 'chat');
      const box = page.getByLabel('Message', { exact: true });
      await box.fill('Meet at the boathouse');
      await box.press('Enter');
      await page.getByTestId('bubble').filter({ hasText: 'Meet at the boathouse' }).waitFor({ timeout: SHORT });
      await show('Logs', 'logs');
      await page.getByRole('tab', { name: 'Packets' }).click();
      await page.getByTestId('packet-content').filter({ hasText: 'Meet at the boathouse' }).first().waitFor({ timeout: SHORT });
      await show('Chat', 'chat');
      await page.getByRole('button', { name: "Delete this channel's messages" }).click();
      const dialog = page.getByTestId('delete-dialog');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert((await commands('delete_conversation')).length === 0, 'Cancel deleted');
      await page.getByRole('button', { name: "Delete this channel's messages" }).click();
      await dialog.getByRole('button', { name: 'Delete messages' }).click();
      await dialog.waitFor({ state: 'detached', timeout: SHORT });
      const [c] = await commands('delete_conversation');
      assert(c?.args.conv === 'ch:0', `delete_conversation sent ${JSON.stringify(c?.args)}`);
      await page.getByText('No messages on this channel yet.').waitFor();
      await show('Logs', 'logs');
      await page.getByRole('tab', { name: 'Packets' }).click();
      const left = await page.getByTestId('packet-content').allTextContents();
      assert(!left.some((t) => t.includes('boathouse')), `the packet list keeps ${left}`);
    });
  },
);
