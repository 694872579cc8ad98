// The Flash firmware screen against the real core and the simulated ESP32 (build/espsim) on a
// pty that the dev host lists as a USB serial radio: every control pressed, a firmware file chosen
// through the open dialog, an erase refused for an app-only image with a way back, then an update
// flashed with the bar running to "Done" and the radio's version; the chip's flash checked after
// against the file. Screenshots.
//     node tests/e2e/flash.test.mjs [path/to/vantrel-devhost] [path/to/espsim]
import { createHash } from 'node:crypto';
import { dirname, join, resolve } from 'node:path';

import { assert, LONG, reviewShot, session, SHORT, startProgram, testPaths, themeShots, writeEspImage } from './harness.mjs';

const NOT_FOUND = /^Command \S+ not found$/;
const { devhost, shots } = testPaths();
const espsimPath = resolve(process.argv[3] ?? join(dirname(devhost), 'espsim'));

const { image, firmware } = writeEspImage(shots, 'flash-files');
const md5 = createHash('md5').update(image).digest('hex');

const esp = await startProgram(espsimPath, ['--version', '2.7.15.sim', '--check', `10000:${image.length.toString(16)}`], /ESP32 on (\S+)/);
const pty = esp.match[1];
process.on('exit', () => esp.child.kill());

await session('flash', { hostArgs: ['--flash-port', pty, '--open-file', firmware] }, async (s) => {
  const { page, check } = s;
  s.children.push(esp.child);
  const main = page.locator('main');
  const notFound = () =>
    page.evaluate((re) => Object.values(window.__answers).filter((a) => !a.ok && new RegExp(re).test(a.error)).map((a) => a.error), NOT_FOUND.source);
  const shot = (name) => reviewShot(page, name, '', { fullPage: true });
  const button = (name) => main.getByRole('button', { name, exact: true });

  await page.goto(s.url);
  await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });

  await check('the rail opens the flash screen, which lists the simulator\'s port', async () => {
    await page.locator('button[data-view="flash"]').first().click();
    await page.getByTestId('flash-screen').waitFor();
    await main.getByText(`· ${pty}`, { exact: false }).waitFor({ timeout: SHORT });
    const chosen = main.locator('input[name=flash-radio]:checked');
    assert((await chosen.count()) === 1, 'one radio chosen');
    assert((await chosen.evaluate((i) => i.closest('label').textContent)).includes(pty), 'the simulator is chosen by itself');
    // no Meshtastic answer yet, so no board and no backup
    await main.getByText('Which board is this?', { exact: false }).waitFor();
    const backup = main.getByLabel("Back up this radio's settings first");
    assert((await backup.isDisabled()) && !(await backup.isChecked()), 'backup is off without a running radio');
  });

  await check('the board picker searches and picks a board', async () => {
    await button('Choose board').click();
    const search = main.getByLabel('Search boards');
    await search.fill('heltec');
    const boards = main.getByRole('list', { name: 'Boards' }).getByRole('button');
    await boards.first().waitFor();
    const n = await boards.count();
    assert(n > 0, 'some Heltec boards');
    const name = (await boards.first().locator('span').first().textContent()).trim();
    await boards.first().click();
    await main.getByTestId('board-box').getByText(name, { exact: true }).waitFor();
    assert((await main.getByTestId('board-box').textContent()).includes('Board:'), 'the picked board is shown as picked');
    await button('Not right?').click();
    await main.getByLabel('Search boards').waitFor();
    await button('Not right?').click();
  });

  await check('the release list loads, or says plainly why not, only once an official release is chosen', async () => {
    const asked = () => page.evaluate(() => window.__commands.filter((c) => c.cmd === 'firmware_releases').length);
    assert((await asked()) === 0, 'opening the screen asked the public release list');
    await main.getByRole('radio', { name: 'Official release' }).click();
    await page.waitForFunction(() => window.__commands.some((c) => c.cmd === 'firmware_releases'), null, { timeout: SHORT });
    const failed = main.getByText("Couldn't load the release list", { exact: false });
    const list = main.getByRole('radiogroup', { name: 'Release' });
    await failed.or(list).first().waitFor({ timeout: SHORT });
    if (await list.isVisible()) {
      await main.getByLabel('Show pre-releases').check();
      await main.getByLabel('Show pre-releases').uncheck();
      const notes = main.getByRole('button', { name: /release notes$/ });
      if (await notes.count()) {
        await notes.click();
        await notes.click();
      }
    } else {
      const text = await failed.textContent();
      assert(text.trim() === "Couldn't load the release list. Check your internet connection, or use a file instead.", `the failure reads ${text}`);
    }
    await shot('flash-release-1200');
  });

  await check('Bluetooth shows its notes, and the USB radio can be chosen again', async () => {
    await main.locator('input[name=flash-radio][value=bluetooth]').check();
    await main.getByText('Connect to it over Bluetooth first', { exact: false }).waitFor();
    assert(await main.locator('input[name=flash-mode][value=full]').isDisabled(), 'no erase over Bluetooth');
    await main.locator('label', { hasText: pty }).locator('input[name=flash-radio]').check();
    assert(!(await main.locator('input[name=flash-mode][value=full]').isDisabled()), 'erase again over USB');
  });

  await check('a file is chosen through the open dialog', async () => {
    await main.getByRole('radio', { name: 'File on this computer' }).click();
    assert(await button('Flash').isDisabled(), 'no Flash before a file');
    await button('Choose file…').click();
    await page.waitForFunction((f) => document.querySelector('[data-testid=flash-file]')?.textContent === f, firmware);
    assert(!(await button('Flash').isDisabled()), 'Flash with a file');
    await themeShots(page, shots, 'flash-ready', [[1200, 'light'], [700, 'dark']]);
  });

  await check('erase asks first, Cancel keeps it, and an app-only image is refused with a way back', async () => {
    await main.locator('input[name=flash-mode][value=full]').check();
    await button('Flash').click();
    await main.getByText('Erase everything on this radio?', { exact: false }).waitFor();
    await button('Cancel').click();
    await button('Flash').waitFor();
    await button('Flash').click();
    await button('Erase and install').click();
    const failed = main.getByTestId('flash-failed');
    await failed.waitFor({ timeout: SHORT });
    const text = await failed.textContent();
    assert(text.includes('A full install needs the .factory.bin file.'), `the refusal: ${text}`);
    assert((await failed.getAttribute('role')) === 'alert', 'the failure is not an alert');
    await main.locator('[data-state=failed]').first().waitFor();
    await shot('flash-failed-1200');
    // "Go to radios" leaves; the screen starts afresh when opened again
    await button('Go to radios').click();
    await page.getByTestId('radios-screen').waitFor();
    await page.locator('button[data-view="flash"]').first().click();
    await page.getByTestId('flash-screen').waitFor();
    await main.getByRole('radio', { name: 'File on this computer' }).click();
    await button('Choose file…').click();
    await page.waitForFunction((f) => document.querySelector('[data-testid=flash-file]')?.textContent === f, firmware);
    await main.locator('input[name=flash-mode][value=full]').check();
    await button('Flash').click();
    await button('Erase and install').click();
    await failed.waitFor({ timeout: SHORT });
    await button('Back').click();
    await button('Flash').waitFor();
    assert((await main.getByTestId('flash-file').textContent()) === firmware, 'Back keeps the file');
  });

  await check('an update runs its bar to "Done" and the radio answers with its version', async () => {
    await main.locator('input[name=flash-mode][value=update]').check();
    const widths = [];
    await page.exposeFunction('__flashWidth', (w) => widths.push(w));
    await page.evaluate(() => {
      new MutationObserver(() => {
        const bar = document.querySelector('[role=progressbar]');
        if (bar) window.__flashWidth(Number(bar.getAttribute('aria-valuenow')));
      }).observe(document.querySelector('main'), { subtree: true, childList: true, attributes: true });
    });
    await button('Flash').click();
    await main.getByTestId('flash-progress').waitFor();
    const done = main.getByTestId('flash-done');
    await done.or(main.getByTestId('flash-failed')).first().waitFor({ timeout: LONG });
    await shot('flash-done-1200');
    assert(await done.isVisible(), `the flash ended: ${await main.getByTestId('flash-progress').textContent()}`);
    const text = (await done.textContent()).replace(/\s+/g, ' ');
    assert(text.includes('Done.') && text.includes('The radio is running Meshtastic 2.7.15.sim.'), `the outcome: ${text}`);
    assert(widths.some((w) => w > 0 && w < 100), `the bar moved: ${widths.join(',')}`);
    for (const id of ['bootloader', 'write', 'reboot', 'verify'])
      assert((await main.locator(`[data-step=${id}]`).getAttribute('data-state')) === 'done', `step ${id} done`);
    // A screen reader hears the steps as they change (a status) and the outcome at once (an alert).
    assert((await done.getAttribute('role')) === 'alert', 'the outcome is not an alert');
    const steps = main.getByRole('list', { name: 'Flashing steps' });
    assert((await steps.locator('[data-step=write]').textContent()).includes('done'), `the steps read ${await steps.textContent()}`);
    await main.getByText('Details').click();
    await main.getByText('Writing firmware', { exact: false }).first().waitFor();
    await themeShots(page, shots, 'flash-done', [[1200, 'dark'], [700, 'light']]);
  });

  await check('the outcome\'s buttons lead on', async () => {
    await button('See full log').click();
    await page.waitForFunction(() => document.querySelector('main')?.dataset.view === 'logs');
  });

  await check("the chip's flash at 0x10000 holds the file", async () => {
    // espsim prints each checked region's MD5 when interrupted
    const ended = new Promise((r) => esp.child.once('exit', r));
    esp.child.kill('SIGINT');
    await ended;
    assert(esp.output().includes(`md5 ${md5}`), `the chip's MD5: ${esp.output()}`);
  });

  await check('every command the screen sent is registered', async () => {
    const missing = await notFound();
    assert(missing.length === 0, `not found: ${missing.join(', ')}`);
    const errors = await page.evaluate(() => Object.values(window.__answers).filter((a) => !a.ok && !String(a.error ?? '').trim()).length);
    assert(errors === 0, 'an error answer without its text');
  });
});
