// The focus through a flash by keyboard alone, against the real core and the simulated ESP32:
// after choosing a board, while a flash runs, after "Done." and after a failure it is on
// something the user sees that makes sense next, never left on the page.
//     node tests/e2e/everyday-flash.test.mjs [path/to/vantrel-devhost] [path/to/espsim]
import { dirname, join, resolve } from 'node:path';

import { focusedText, LONG, session, SHORT, startProgram, testPaths, writeEspImage } from './harness.mjs';

const { devhost, shots } = testPaths();
const espsimPath = resolve(process.argv[3] ?? join(dirname(devhost), 'espsim'));

const { firmware } = writeEspImage(shots, 'everyday-flash-files');

const esp = await startProgram(espsimPath, ['--version', '2.7.15.sim'], /ESP32 on (\S+)/);
process.on('exit', () => esp.child.kill());

await session('everyday-flash', { hostArgs: ['--flash-port', esp.match[1], '--open-file', firmware] }, async (s) => {
  const { page, check } = s;
  s.children.push(esp.child);
  const main = page.locator('main');
  const button = (name) => main.getByRole('button', { name, exact: true });
  const focused = () => focusedText(page);
  // Waits until the focus is on an element of the screen the user sees (drawn larger than a
  // pixel, nothing over its middle), inside `within` when given.
  const focusLands = (within, what, timeout = SHORT) =>
    page
      .waitForFunction(
        (within) => {
          const a = document.activeElement;
          if (!a || a === document.body || !a.checkVisibility() || !a.closest(within)) return false;
          const r = a.getBoundingClientRect();
          if (r.width <= 1 || r.height <= 1) return false;
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return !!hit && (a.contains(hit) || hit.contains(a));
        },
        within,
        { timeout },
      )
      .catch(async () => {
        throw new Error(`${what}: the focus is on ${await focused()}`);
      });
  const pressOn = async (locator, key = 'Enter') => {
    await locator.focus();
    await page.keyboard.press(key);
  };

  await page.goto(s.url);
  await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });
  await page.locator('button[data-view="flash"]').first().click();
  await page.getByTestId('flash-screen').waitFor();

  // [what the user does, the steps by keyboard, where the focus is afterwards, how long it may take]
  const ACTIONS = [
    ['choosing a board', async () => {
      await pressOn(button('Choose board'));
      await main.getByLabel('Search boards').fill('heltec');
      await pressOn(main.getByRole('list', { name: 'Boards' }).getByRole('button').first());
    }, '[data-testid=board-box]'],
    ['a flash that fails', async () => {
      await main.getByRole('radio', { name: 'File on this computer' }).click();
      await button('Choose file…').click();
      await page.waitForFunction((f) => document.querySelector('[data-testid=flash-file]')?.textContent === f, firmware);
      await main.locator('input[name=flash-mode][value=full]').check();
      await pressOn(button('Flash'));
      await pressOn(button('Erase and install'));
      await main.getByTestId('flash-failed').waitFor({ timeout: SHORT });
    }, 'main'],
    ['Back after the failure', async () => {
      await pressOn(button('Back'));
      await button('Flash').waitFor();
    }, 'main'],
    ['Flash, while it runs', async () => {
      await main.locator('input[name=flash-mode][value=update]').check();
      await pressOn(button('Flash'));
      await main.getByTestId('flash-progress').waitFor();
    }, 'main'],
    ['"Done."', async () => {
      await main.getByTestId('flash-done').or(main.getByTestId('flash-failed')).first().waitFor({ timeout: LONG });
    }, 'main'],
  ];
  for (const [what, act, within] of ACTIONS)
    await check(`the focus after ${what}`, async () => {
      await act();
      await focusLands(within, what);
    });
});
