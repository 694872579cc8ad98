// The details a new user trips over, against the real core, a simulated radio whose mesh talks
// and the simulated ESP32 on a pty: a screen reader hears each flash step once as it changes, not
// the whole list; only the map markers in view are Tab stops, a focused one comes on top, and at
// 360x640 the map's controls are each whole and apart; the wide rail draws its smallest buttons in
// a low window; "Choose board", "Restore…" and "Blank" put the focus in what they open (Blank
// after its comments), and Escape then Tab leaves the script editor; "Back up now" keeps the
// focus while it waits and its result breaks only between names; "Stop recording" hands the
// focus to an export, never to "Delete survey"; a survey or chart export says where it went;
// the Night theme's location pill is readable; a message in another conversation is announced on
// any screen; one applied change reads as one, and the focus goes back to the changed field; a
// survey whose packets can't be read says so; `vantrel-devhost --help` prints its usage.
//     node tests/e2e/details.test.mjs [path/to/vantrel-devhost] [path/to/radiosim] [path/to/espsim]
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';

import { assert, connectPage, coreCall, LONG, painted, reviewShot, session, SHORT, showScreen, startProgram, testPaths } from './harness.mjs';

const { devhost, shots } = testPaths();
const espsimPath = resolve(process.argv[4] ?? join(dirname(devhost), 'espsim'));

// An app-only ESP32 image (the 0xE9 magic and noise), which an update writes; the save dialog
// answers in a folder of its own.
const files = join(shots, 'details-files');
rmSync(files, { recursive: true, force: true });
mkdirSync(join(files, 'saved'), { recursive: true });
const image = randomBytes(16 * 1024);
image[0] = 0xe9;
const firmware = join(files, 'firmware-2.7.15.sim.bin');
writeFileSync(firmware, image);

const esp = await startProgram(espsimPath, ['--version', '2.7.15.sim'], /ESP32 on (\S+)/);
const pty = esp.match[1];
process.on('exit', () => esp.child.kill());

// What a screen reader would say, kept as the page changes: a live region's whole text when it
// is atomic (a status or an alert), else the text it gained; and an alert that appears.
function recordSpeech(page) {
  return page.addInitScript(() => {
    window.__said = [];
    const LIVE = '[aria-live]:not([aria-live=off]), [role=status], [role=log], [role=alert]';
    const atomic = (r) => (r.hasAttribute('aria-atomic') ? r.getAttribute('aria-atomic') === 'true' : ['status', 'alert'].includes(r.getAttribute('role')));
    const pending = new Map();
    const flush = () => {
      for (const [region, added] of pending) {
        const text = (atomic(region) ? region.textContent : added.join(' ')).replace(/\s+/g, ' ').trim();
        if (text) window.__said.push({ region: region.getAttribute('aria-label') ?? region.dataset.testid ?? region.getAttribute('role'), text });
      }
      pending.clear();
    };
    const note = (region, text) => {
      if (!pending.size) queueMicrotask(flush);
      if (!pending.has(region)) pending.set(region, []);
      if (text) pending.get(region).push(text);
    };
    new MutationObserver((records) => {
      for (const r of records) {
        const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        for (const n of r.addedNodes) if (n.nodeType === 1 && n.matches(LIVE) && n.getAttribute('role') === 'alert') note(n, n.textContent);
        const region = el?.closest(LIVE);
        if (!region) continue;
        if (r.type === 'characterData') note(region, r.target.textContent);
        else for (const n of r.addedNodes) note(region, n.textContent);
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

await session(
  'details',
  {
    sim: ['--tcp', '0', '--nodes', '12', '--traffic', '1'],
    hostArgs: ['--flash-port', pty, '--open-file', firmware, '--dialog-dir', join(files, 'saved')],
    browserArgs: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
    setup: recordSpeech,
  },
  async (s) => {
    const { page, check, url, simPort } = s;
    s.children.push(esp.child);
    const main = page.locator('main');
    const said = () => page.evaluate(() => window.__said);
    const focused = () =>
      page.evaluate(() => {
        const a = document.activeElement;
        return a === document.body ? 'body' : `${a?.tagName} ${a?.getAttribute('aria-label') ?? a?.textContent?.trim().slice(0, 40)}`;
      });
    const waitFocus = (test, arg, what) =>
      page.waitForFunction(test, arg, { timeout: SHORT }).catch(async () => {
        throw new Error(`${what}: the focus is on ${await focused()}`);
      });

    // Waits until the map has drawn again after `move`, and stands still.
    const mapMoved = async (move) => {
      const drawn = () => page.evaluate(() => Number(document.querySelector('[data-testid=map-canvas]')?.dataset.drawn ?? 0));
      const before = await drawn();
      await move();
      await page.waitForFunction(
        (n) => {
          const c = document.querySelector('[data-testid=map-canvas]');
          return Number(c?.dataset.drawn ?? 0) > n && c.dataset.moving !== 'true';
        },
        before,
        { timeout: LONG },
      );
    };
    // A theme by the command palette, as a user picks it.
    const pickTheme = async (name) => {
      await page.keyboard.press('Control+k');
      await page.getByTestId('command-palette').waitFor();
      await page.getByLabel('Search', { exact: true }).fill(`theme: ${name}`);
      await page.keyboard.press('Enter');
      await page.getByTestId('command-palette').waitFor({ state: 'detached' });
    };

    await connectPage(page, url, simPort);

    await check('"Choose board" puts the focus in the board search, where a typed space stays a space', async () => {
      await showScreen(page, 'flash');
      await main.getByText(`· ${pty}`, { exact: false }).waitFor({ timeout: SHORT });
      // By the time the press is handled, not a frame later: on a loaded machine the keys typed
      // next would go elsewhere.
      const at = await main.getByRole('button', { name: 'Choose board' }).evaluate((b) => {
        b.click();
        return document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName;
      });
      assert(at === 'Search boards', `right after "Choose board" the focus is on ${at}`);
      await page.keyboard.type('t beam');
      assert((await main.getByLabel('Search boards').inputValue()) === 't beam', 'the search lost its space');
      assert(await main.getByLabel('Search boards').isVisible(), 'a typed space closed the picker');
      await main.getByRole('button', { name: 'Choose board' }).click();
    });

    await check('a flash is heard one step at a time: no announcement holds two steps', async () => {
      await main.getByRole('radio', { name: 'File on this computer' }).click();
      await main.getByRole('button', { name: 'Choose file…', exact: true }).click();
      await page.waitForFunction((f) => document.querySelector('[data-testid=flash-file]')?.textContent === f, firmware);
      await main.locator('input[name=flash-mode][value=update]').check();
      const before = (await said()).length;
      await main.getByRole('button', { name: 'Flash', exact: true }).click();
      const done = main.getByTestId('flash-done');
      await done.or(main.getByTestId('flash-failed')).first().waitFor({ timeout: LONG });
      assert(await done.isVisible(), `the flash ended: ${await main.getByTestId('flash-progress').textContent()}`);
      const STEPS = ['Get firmware', 'Back up settings', 'Enter update mode', 'Write firmware', 'Restart', "Check it's running"];
      // The mesh's messages are told too, whatever screen shows: the flash's own announcements count.
      const heard = (await said()).slice(before).filter((x) => x.region !== 'New in other conversations').map((x) => x.text);
      const crowded = heard.filter((t) => STEPS.filter((n) => t.includes(n)).length > 1);
      assert(crowded.length === 0, `announcements holding several steps: ${JSON.stringify(crowded)}`);
      // Each step once at most (a step the job passed at once may go unsaid), the outcome last.
      const steps = heard.filter((t) => STEPS.some((n) => t.includes(n)));
      assert(new Set(steps).size === steps.length && steps.includes('Write firmware: in progress'), `the steps heard: ${JSON.stringify(heard)}`);
      assert(heard.at(-1)?.startsWith('Done.'), `the outcome was not heard last: ${JSON.stringify(heard)}`);
      await main.getByRole('button', { name: 'Flash another' }).click();
    });

    await check('only the map markers in view are Tab stops: none under the "No map" card, the panel or past the edge', async () => {
      // Markers one can't see: those whose middle lies outside the map's box or under something
      // else drawn over it.
      const markers = () =>
        page.evaluate(() => {
          const box = document.querySelector('[data-testid=map-canvas]').getBoundingClientRect();
          return [...document.querySelectorAll('.maplibregl-marker')].map((m) => {
            const r = m.getBoundingClientRect();
            const x = r.left + r.width / 2;
            const y = r.top + r.height / 2;
            const inside = x >= box.left && x <= box.right && y >= box.top && y <= box.bottom && x < innerWidth && y < innerHeight;
            const top = inside ? document.elementsFromPoint(x, y).find((e) => !e.closest('.maplibregl-marker') || e.closest('.maplibregl-marker') === m) : null;
            return { name: m.getAttribute('aria-label'), seen: !!top && m.contains(top), stop: m.tabIndex >= 0 && !m.disabled };
          });
        });
      for (const [width, height] of [[1200, 780], [700, 600]]) {
        await page.setViewportSize({ width, height });
        await showScreen(page, 'map');
        await page.locator('.maplibregl-marker').first().waitFor({ timeout: LONG });
        // Each change of view ends with the map idle again: its count of drawings goes up.
        const drawn = () => page.evaluate(() => Number(document.querySelector('[data-testid=map-canvas]')?.dataset.drawn ?? 0));
        const moved = async (move) => {
          const before = await drawn();
          await move();
          await page.waitForFunction(
            (n) => {
              const c = document.querySelector('[data-testid=map-canvas]');
              return Number(c?.dataset.drawn ?? 0) > n && c.dataset.moving !== 'true';
            },
            before,
            { timeout: LONG },
          );
        };
        await moved(() => page.getByRole('button', { name: 'Show everything' }).click());
        // Move the view with the map's own keys: the markers go up and to the left, some under
        // the card or the panel, or out of the view.
        await page.locator('canvas.maplibregl-canvas').focus();
        for (const key of ['ArrowRight', 'ArrowRight', 'ArrowDown', 'ArrowDown']) await moved(() => page.keyboard.press(key));
        await painted(page);
        await reviewShot(page, 'details-map', `-${width}`);
        const all = await markers();
        const hidden = all.filter((m) => !m.seen);
        assert(hidden.length > 0 && hidden.length < all.length, `${width} px: ${hidden.length} of ${all.length} markers hidden; the view doesn't test the rule`);
        const wrong = all.filter((m) => m.stop !== m.seen);
        assert(wrong.length === 0, `${width} px: markers hidden but Tab stops, or shown but skipped: ${JSON.stringify(wrong)}`);
        // A Tab walk from "Show everything" backwards reaches no hidden marker.
        await page.getByRole('button', { name: 'Show everything' }).focus();
        for (let i = 0; i < all.length + 8; i++) {
          await page.keyboard.press('Shift+Tab');
          const on = await page.evaluate(() => document.activeElement?.closest('.maplibregl-marker')?.getAttribute('aria-label') ?? null);
          if (on) assert(all.find((m) => m.name === on)?.seen, `${width} px: Tab reached the hidden marker ${on}`);
        }
        await page.keyboard.press('Escape');
      }
      await page.setViewportSize({ width: 1200, height: 780 });
    });

    await check('at 800x600 and 360x640 the map\'s lower toolbar, far-marker note and "No map" card are each whole and apart, and a focused marker is on top', async () => {
      // A waypoint far from every node: "Show everything" leaves it out and says so.
      const sent = await coreCall(page, 'waypoint_send', { channel: 0, to: null, waypoint: { name: 'Far away', latitudeI: -338688000, longitudeI: 1512093000, expire: 0 } });
      assert(sent.ok, `the far waypoint: ${sent.error}`);
      const faults = [];
      for (const [width, height] of [[800, 600], [360, 640]]) {
        await page.setViewportSize({ width, height });
        await showScreen(page, 'map');
        await page.locator('.map-waypoint').first().waitFor({ timeout: LONG });
        await mapMoved(() => page.getByRole('button', { name: 'Show everything' }).click());
        await page.getByTestId('far-markers').waitFor({ timeout: SHORT });
        await painted(page);
        await reviewShot(page, 'details-map-narrow', `-${width}`);
        const got = await page.evaluate(() => {
          const screen = document.querySelector('[data-testid=map-screen]');
          const box = (e) => {
            const r = e.getBoundingClientRect();
            return { name: e.getAttribute('aria-label') || e.dataset.testid || e.className.split(' ')[0] || e.tagName, l: r.left, t: r.top, r: r.right, b: r.bottom, h: r.height };
          };
          const controls = [...screen.querySelectorAll('button, [data-testid=far-markers], [data-testid=no-map-card], .maplibregl-ctrl-scale')].filter(
            (e) => e.getClientRects().length && !e.closest('.maplibregl-marker, [data-testid=map-panel]'),
          );
          const out = controls.filter((e) => {
            const r = e.getBoundingClientRect();
            return r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight;
          });
          const tall = controls.filter((e) => e.tagName === 'BUTTON' && e.getBoundingClientRect().height > 48);
          const overlaps = [];
          for (let i = 0; i < controls.length; i++)
            for (let j = i + 1; j < controls.length; j++) {
              const [a, b] = [controls[i], controls[j]];
              if (a.contains(b) || b.contains(a)) continue;
              const [p, q] = [a.getBoundingClientRect(), b.getBoundingClientRect()];
              if (p.left < q.right && q.left < p.right && p.top < q.bottom && q.top < p.bottom) overlaps.push(`${box(a).name} / ${box(b).name}`);
            }
          // The note reads in lines of several words: count its lines.
          const walk = document.createTreeWalker(document.querySelector('[data-testid=far-markers]'), NodeFilter.SHOW_TEXT);
          let note = null;
          for (let n; !note && (n = walk.nextNode()); ) if (n.data.includes('far from the others')) note = n;
          const range = document.createRange();
          range.selectNodeContents(note);
          const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
          return { count: controls.length, out: out.map((e) => box(e).name), tall: tall.map((e) => `${box(e).name} ${Math.round(box(e).h)} px`), overlaps, lines };
        });
        faults.push(
          got.out.length && `${width} px: cut off by the window's edge: ${got.out}`,
          got.tall.length && `${width} px: buttons squeezed tall: ${got.tall}`,
          got.overlaps.length && `${width} px: controls on top of each other: ${got.overlaps}`,
          got.lines > 2 && `${width} px: the far-marker note takes ${got.lines} lines`,
        );
      }
      // Zoomed out, the markers crowd: every one that takes the focus is seen when it has it,
      // none stays under another.
      for (let i = 0; i < 3; i++) await mapMoved(() => page.getByRole('button', { name: 'Zoom out' }).click());
      const hidden = await page.evaluate(() =>
        [...document.querySelectorAll('.maplibregl-marker')]
          .filter((m) => m.tabIndex >= 0)
          .filter((m) => {
            m.focus();
            const r = m.getBoundingClientRect();
            const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return !m.contains(top);
          })
          .map((m) => m.getAttribute('aria-label')),
      );
      faults.push(hidden.length && `markers under another while focused: ${hidden}`);
      assert(faults.every((f) => !f), faults.filter(Boolean).join('; '));
      await page.setViewportSize({ width: 1200, height: 780 });
    });

    await check('the wide rail draws its buttons 44 px high, 36 px from 700 px down and 32 px from 560 px down', async () => {
      for (const [height, want] of [[780, 44], [650, 36], [500, 32]]) {
        await page.setViewportSize({ width: 1200, height });
        await painted(page);
        const heights = await page.locator('nav[aria-label=Screens] .rail-btn').evaluateAll((bs) => [...new Set(bs.map((b) => Math.round(b.getBoundingClientRect().height)))]);
        assert(heights.length === 1 && heights[0] === want, `at ${height} px the rail's buttons are ${heights} px high, not ${want}`);
      }
      await page.setViewportSize({ width: 1200, height: 780 });
    });

    await check('"Blank" in New script puts the focus in the new script\'s text', async () => {
      await showScreen(page, 'scripts');
      await main.getByRole('button', { name: 'New script' }).first().click();
      await page.getByTestId('new-script').getByRole('button', { name: /^Blank/ }).click();
      await waitFocus(() => document.activeElement?.classList.contains('cm-content'), null, 'after "Blank"');
      await page.keyboard.type('log typed at once');
      await main.locator('.cm-content').getByText('log typed at once').waitFor();
      // What is typed goes on a line of its own after the two comments.
      const lines = await main.locator('.cm-line').allTextContents();
      assert(lines.length === 3 && lines[0].startsWith('# ') && lines[1].startsWith('# ') && lines[2] === 'log typed at once', `the text: ${JSON.stringify(lines)}`);
    });

    await check('in the script editor Tab types spaces, and Escape then Tab moves the focus on, as its label says', async () => {
      const label = await main.locator('.cm-content').getAttribute('aria-label');
      assert(/Escape, then Tab/.test(label), `the editor's label: ${label}`);
      await page.keyboard.press('Tab');
      assert(await page.evaluate(() => document.activeElement?.classList.contains('cm-content')), 'a Tab alone left the editor');
      await page.keyboard.press('Escape');
      await page.keyboard.press('Tab');
      await waitFocus(() => !document.activeElement?.closest('.cm-editor') && document.activeElement !== document.body, null, 'after Escape and Tab');
      await page.keyboard.press('Shift+Tab');
      await waitFocus(() => document.activeElement?.classList.contains('cm-content'), null, 'after Shift+Tab back');
      // Typing again makes Tab type spaces again.
      await page.keyboard.press('Escape');
      await page.keyboard.type('x');
      await page.keyboard.press('Tab');
      assert(await page.evaluate(() => document.activeElement?.classList.contains('cm-content')), 'after typing, Tab still left the editor');
    });

    await check('"Restore…" on a listed backup puts the focus in its preview, which it describes', async () => {
      await showScreen(page, 'radio');
      await page.locator('nav[aria-label="Settings sections"]').getByRole('button', { name: 'Backup & restore', exact: true }).click();
      // From the keyboard: the focus stays on the button (busy) or its progress while the radio
      // answers, never on the page.
      await main.getByRole('button', { name: 'Back up now' }).focus();
      await page.evaluate(() => {
        window.__lost = [];
        window.__sampling = true;
        const look = () => {
          const a = document.activeElement;
          if (!a || a === document.body) window.__lost.push(performance.now());
          if (window.__sampling) requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      });
      await page.keyboard.press('Enter');
      await page.getByTestId('backup-result').waitFor({ timeout: SHORT });
      const lost = await page.evaluate(() => ((window.__sampling = false), window.__lost.length));
      assert(lost === 0, `the focus was on the page for ${lost} frames of the backup (now on ${await focused()})`);
      // At 360 px the path in the result breaks only after a separator or at a blank.
      await page.setViewportSize({ width: 360, height: 640 });
      await painted(page);
      const breaks = await page.getByTestId('backup-result').evaluate((el) => {
        const chars = [];
        const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let n; (n = walk.nextNode()); )
          for (let i = 0; i < n.data.length; i++) {
            const r = document.createRange();
            r.setStart(n, i);
            r.setEnd(n, i + 1);
            const b = r.getClientRects()[0];
            if (b && b.width > 0) chars.push({ c: n.data[i], top: Math.round(b.top) });
          }
        const at = [];
        for (let i = 1; i < chars.length; i++) if (chars[i].top > chars[i - 1].top + 2) at.push(chars[i - 1].c + chars[i].c);
        return { at, text: el.textContent.trim() };
      });
      await reviewShot(page, 'details-backup-360');
      assert(breaks.at.length > 0, `the result doesn't wrap at 360 px: ${breaks.text}`);
      const wrong = breaks.at.filter((b) => !/^[/\\ ]/.test(b) && b[1] !== ' ');
      assert(wrong.length === 0, `"${breaks.text}" breaks inside a name at ${JSON.stringify(wrong)}`);
      await page.setViewportSize({ width: 1200, height: 780 });
      await page.getByTestId('backup-list').waitFor({ timeout: SHORT });
      await page.getByTestId('backup-list').getByRole('button', { name: /^Restore… / }).first().click();
      await waitFocus(() => !!document.activeElement?.closest('[data-testid=backup-preview]'), null, 'after "Restore…"');
      const described = await page.evaluate(() => document.getElementById(document.activeElement.getAttribute('aria-describedby') ?? '')?.textContent.trim() ?? '');
      assert(/^(Restoring it changes|This radio already matches the backup)/.test(described), `the focused button is described by "${described}"`);
      await page.keyboard.press('Enter');
    });

    await check('saving a survey or a chart as CSV says where the file went', async () => {
      // A wardrive, with the radio's position as its location source, records every radio heard.
      await page.getByTestId('location-button').click();
      await page.getByTestId('switch-radio').click();
      await page.getByTestId('location-pill').waitFor({ timeout: SHORT });
      await page.keyboard.press('Escape');
      await showScreen(page, 'survey');
      await main.getByRole('button', { name: 'New survey' }).first().click();
      await main.getByRole('radio', { name: /Wardriving/ }).click();
      await main.getByRole('button', { name: 'Start recording' }).click();
      await page.getByTestId('recording-strip').waitFor({ timeout: SHORT });
      // The radio's mesh talks every second: something is heard.
      await page.waitForFunction(() => Number(document.querySelector('[data-testid=figure-heard]')?.textContent) > 0, null, { timeout: SHORT });
      // While it records, the location pill's source reads clearly in the Night theme.
      await pickTheme('Night');
      await painted(page);
      await reviewShot(page, 'details-night-recording');
      const contrast = await page.getByTestId('location-pill').evaluate((pill) => {
        const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
        const lum = (c) => {
          const [r, g, b] = rgb(c).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const names = [...pill.querySelectorAll('span')].find((e) => e.textContent.trim().startsWith('·'));
        const [a, b] = [lum(getComputedStyle(names).color), lum(getComputedStyle(pill).backgroundColor)];
        return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      });
      assert(contrast >= 4.5, `the pill's "· Radio" has ${contrast.toFixed(2)}:1`);
      await pickTheme('Light');
      // Stop from the keyboard: the focus goes on to the first export, never to "Delete survey".
      await main.getByRole('button', { name: 'Stop recording' }).press('Enter');
      await page.getByTestId('recording-strip').waitFor({ state: 'detached', timeout: SHORT });
      await waitFocus(() => {
        const a = document.activeElement;
        return a?.getAttribute('title') === 'Save as CSV' || a?.getAttribute('aria-label') === 'Survey name';
      }, null, 'after "Stop recording"');
      assert((await focused()) !== 'BUTTON Delete survey', 'the focus went to "Delete survey"');
      await main.getByRole('button', { name: 'CSV', exact: true }).click();
      const said = await page.getByTestId('survey-exported').textContent({ timeout: SHORT });
      const file = said.replace(/^Saved to /, '');
      assert(said.startsWith('Saved to ') && existsSync(file) && readFileSync(file, 'utf8').length > 0, `after the export: "${said}"`);
      assert((await page.getByRole('status').filter({ hasText: said }).count()) === 1, 'the export is said in no status region');
      await page.getByTestId('location-stop').click();
      await page.getByTestId('location-pill').waitFor({ state: 'detached', timeout: SHORT });
      // A chart of the Stats screen saved as CSV says so too.
      await showScreen(page, 'stats');
      await page.getByTestId('packets-card').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Save as CSV…' }).click();
      const stats = await page.getByTestId('stats-saved').textContent({ timeout: SHORT });
      assert(stats.startsWith('Saved to ') && existsSync(stats.replace(/^Saved to /, '')), `after the chart's export: "${stats}"`);
    });

    await check('"Stop recording" on a survey that heard nothing hands the focus to its name, never to "Delete survey"', async () => {
      await showScreen(page, 'survey');
      await main.getByRole('button', { name: 'New survey' }).first().click();
      await main.getByRole('radio', { name: /Range test/ }).click();
      await main.getByRole('button', { name: 'Start recording' }).click();
      await page.getByTestId('recording-strip').waitFor({ timeout: SHORT });
      // Nothing to save yet: the exports are disabled, the delete button is the only control
      // left beside where Stop was.
      await main.getByRole('button', { name: 'Stop recording' }).press('Enter');
      await page.getByTestId('recording-strip').waitFor({ state: 'detached', timeout: SHORT });
      assert(await main.getByRole('button', { name: 'CSV', exact: true }).isDisabled(), 'the range test heard something; the check needs an empty one');
      await waitFocus(() => document.activeElement?.getAttribute('aria-label') === 'Survey name', null, 'after "Stop recording" on an empty survey');
    });

    await check('a message arriving while another screen shows is announced, as the rail counts it', async () => {
      await showScreen(page, 'chat');
      await main.locator('[data-conv="ch:0"] button').first().click();
      await showScreen(page, 'nodes');
      const before = (await said()).length;
      await page.waitForFunction((n) => window.__said.slice(n).some((x) => x.region === 'New in other conversations'), before, { timeout: SHORT }).catch(async () => {
        throw new Error(`nothing was said on Nodes; the rail reads "${await page.locator('nav[aria-label=Screens] [data-view=chat]').textContent()}"`);
      });
      const heard = (await said()).slice(before).filter((x) => x.region === 'New in other conversations').map((x) => x.text);
      assert(heard.every((t) => /^New message from .+ on \S+/.test(t)), `heard: ${JSON.stringify(heard)}`);
    });

    await check('a message arriving in another conversation than the open one is announced', async () => {
      await showScreen(page, 'chat');
      // A direct conversation is open; the mesh's messages arrive on the primary channel.
      await main.getByRole('button', { name: 'New direct message' }).click();
      await page.getByTestId('new-dm').getByRole('option').first().click();
      await page.getByTestId('new-dm').waitFor({ state: 'detached' });
      await main.locator('[data-conv="ch:0"] button:not([aria-current])').waitFor();
      const before = (await said()).length;
      await page.waitForFunction((n) => window.__said.slice(n).some((x) => x.region === 'New in other conversations'), before, { timeout: SHORT });
      const heard = (await said()).slice(before).filter((x) => x.region === 'New in other conversations').map((x) => x.text);
      assert(heard.every((t) => /^New message from .+ on \S+/.test(t)), `heard: ${JSON.stringify(heard)}`);
    });

    await check('one applied change is said as one: "Saved 1 change. The radio may restart to apply it"', async () => {
      await showScreen(page, 'radio');
      await page.locator('nav[aria-label="Settings sections"]').getByRole('button', { name: 'LoRa', exact: true }).click();
      const hop = page.locator('[data-path="lora.hop_limit"]').getByRole('spinbutton');
      await hop.fill(String((Number(await hop.inputValue()) % 7) + 1));
      await hop.press('Tab');
      await page.getByTestId('review-bar').getByRole('button', { name: 'Review & apply' }).click();
      const dialog = page.getByTestId('review-dialog');
      await dialog.getByRole('button', { name: 'Apply 1 change' }).click();
      await dialog.getByText('Saved 1 change. The radio may restart to apply it; Vantrel reconnects by itself.').waitFor({ timeout: SHORT });
      await page.keyboard.press('Escape');
      // Back to the field that was changed, not to the control Tab had moved on to.
      await waitFocus(() => !!document.activeElement?.closest('[data-path="lora.hop_limit"]'), null, 'after Escape on the applied review');
    });

    await check('a survey whose packets can\'t be read says so instead of showing an empty survey', async () => {
      await showScreen(page, 'survey');
      await main.getByRole('button', { name: 'New survey' }).first().click();
      const row = main.locator('.survey-row button').first();
      await row.waitFor({ timeout: SHORT });
      // The radio goes away under the page: its history closes, the list on screen stays.
      assert((await coreCall(page, 'disconnect')).ok, 'disconnect failed');
      await page.locator('.radio-pill:not(.on)').waitFor({ timeout: SHORT });
      await row.click();
      await page.getByTestId('survey-samples-error').waitFor({ timeout: SHORT }).catch(async () => {
        throw new Error(`the survey shows no failure; its figures read "${await page.getByTestId('survey-figures').textContent().catch(() => '?')}"`);
      });
    });

    await check('vantrel-devhost --help prints its usage and ends, starting no server', async () => {
      const run = spawnSync(devhost, ['--help'], { encoding: 'utf8', timeout: SHORT, input: '' });
      assert(run.status === 0 && run.stdout.startsWith('usage: vantrel-devhost') && !/http:/.test(run.stdout), `--help: status ${run.status}, printed ${JSON.stringify(run.stdout.slice(0, 200))}`);
      const lone = spawnSync(devhost, ['--port'], { encoding: 'utf8', timeout: SHORT, input: '' });
      assert(lone.status === 2 && lone.stderr.includes('usage: vantrel-devhost'), `--port alone: status ${lone.status}`);
    });
  },
);
