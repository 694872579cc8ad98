// The Radios screen against the real core: the start-up commands, a connection by a typed
// address to a simulated radio with the status pill and the log lines, the narrow layout, a
// screenshot of every theme (kept under the build folder as test artefacts), and a radio on USB
// (a simulated one on a pty) whose card says when its link is lost and being opened again.
//     node tests/e2e/radios.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { join } from 'node:path';

import { assert, reviewShot, session, SHORT, startProgram, testPaths } from './harness.mjs';

const THEMES = ['system', 'light', 'dark', 'night', 'contrast', 'terminal', 'ds', 'pocket'];

// The USB radio: the only serial port the core's discovery lists.
const usb = await startProgram(testPaths().radiosim, ['--pty', '--nodes', '2', '--traffic', '0'], /^radiosim: serial port (\S+)/);
const usbPort = usb.match[1];
process.on('exit', () => usb.child.kill());

await session('radios', { sim: ['--tcp', '0', '--nodes', '12', '--traffic', '0'], hostArgs: ['--flash-port', usbPort] }, async ({ page, simPort, url, shots, check }) => {
  const pill = page.getByTestId('radio-pill');
  const logLines = () => page.locator('[data-testid=log-line][data-source=app] .log-text').allTextContents();
  const waitForLog = async (line) => {
    await page.waitForFunction((l) =>
      [...document.querySelectorAll('[data-testid=log-line]')].some((e) => e.textContent.includes(l)), line,
      { timeout: SHORT });
  };
  const label = `Network · 127.0.0.1:${simPort}`;

  async function connectByAddress(address) {
    await page.getByLabel('Network address').fill(address);
    await page.locator('form:has([aria-label="Network address"])').getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
  }
  async function disconnect() {
    await page.locator('section[aria-label="This radio"]').getByRole('button', { name: 'Disconnect' }).click();
    await page.locator('.radio-pill:not(.on)').waitFor({ timeout: SHORT });
    await waitForLog('Disconnected');
  }

  await page.goto(url);
  await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });

  await check('start-up sends the storage status first, then the device list', async () => {
    await page.waitForFunction(() => window.__commands.length >= 3, null, { timeout: SHORT });
    // Once the device list is answered the page has chosen what follows it: the snapshot, or
    // the USB section's hint.
    await page.waitForFunction(() => {
      const listed = window.__commands.find((c) => c.cmd === 'list_devices');
      const answer = listed && window.__answers[listed.id];
      if (!answer) return false;
      if (answer.ok) return window.__commands.some((c) => c.cmd === 'radio_snapshot');
      return document.querySelector('section[aria-label="USB"]')?.textContent.includes('Plug in a radio with a USB data cable.');
    });
    const cmds = await page.evaluate(() => window.__commands);
    const answers = await page.evaluate(() => window.__answers);
    const names = cmds.map((c) => c.cmd);
    assert(names[0] === 'storage_status' && names[1] === 'list_devices', `commands ${names.join(', ')}`);
    const listed = answers[cmds[1].id];
    if (listed?.ok) {
      // With the device list available, the snapshot follows it.
      assert(names.indexOf('radio_snapshot') > 1, `commands ${names.join(', ')}`);
    } else {
      assert(!names.includes('radio_snapshot'), `snapshot asked after a failed device list: ${names.join(', ')}`);
      const usb = await page.locator('section[aria-label="USB"]').textContent();
      assert(usb.includes('Plug in a radio with a USB data cable.'), `USB section reads ${usb}`);
    }
    assert((await pill.textContent()).includes('No radio connected'), `pill reads ${await pill.textContent()}`);
  });

  await check('a typed address that is not one is refused on the page', async () => {
    await page.getByLabel('Network address').fill('radio.local:port');
    await page.getByLabel('Network address').press('Enter');
    const err = await page.getByTestId('address-error').textContent({ timeout: SHORT });
    assert(err.includes('is not a port'), `error reads ${err}`);
    const cmds = await page.evaluate(() => window.__commands.map((c) => c.cmd));
    assert(!cmds.includes('connect'), 'connect was sent');
  });

  await check('connect by typed address: pill and log lines up to ready, then disconnect', async () => {
    await connectByAddress(`127.0.0.1:${simPort}`);
    const text = await pill.textContent();
    assert(text.includes(label), `pill reads ${text}`);
    await page.locator('section[aria-label="This radio"]').waitFor();
    const card = await page.locator('section[aria-label="This radio"]').textContent();
    assert(card.includes('Nodes heard'), `card reads ${card}`);
    const target = await page.evaluate(() => window.__commands.find((c) => c.cmd === 'connect'));
    assert(target, 'no connect command');
    await disconnect();
    const lines = await logLines();
    const want = [`Connecting to ${label}`, "Loading the radio's settings", `Connected to ${label}`, 'Disconnected'];
    assert(JSON.stringify(lines) === JSON.stringify(want), `log lines ${JSON.stringify(lines)}`);
    assert((await pill.textContent()).includes('No radio connected'), 'pill after disconnect');
  });

  await check('a screenshot of every theme while connected', async () => {
    for (const theme of THEMES) {
      await page.evaluate((t) => localStorage.setItem('vantrel.theme', JSON.stringify(t)), theme);
      await page.reload();
      await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });
      const applied = await page.evaluate(() => document.documentElement.dataset.theme);
      assert(applied === (theme === 'system' ? 'light' : theme), `${theme} applied as ${applied}`);
      await connectByAddress(`127.0.0.1:${simPort}`);
      await reviewShot(page, 'theme', `-${theme}`);
      await disconnect();
    }
  });

  await check('the narrow layout puts four screens and More at the bottom', async () => {
    await page.setViewportSize({ width: 600, height: 780 });
    await page.waitForFunction(() => document.querySelectorAll('nav[aria-label="Screens"] button').length === 5);
    const names = await page.locator('nav[aria-label="Screens"] button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
    assert(JSON.stringify(names) === JSON.stringify(['Radios', 'Chat', 'Nodes', 'Map', 'More screens']), `rail ${names}`);
    await page.getByRole('button', { name: 'More screens' }).click();
    await page.getByRole('menuitem', { name: 'App settings' }).click();
    assert((await page.locator('main').getAttribute('data-view')) === 'settings', 'More menu did not switch the view');
    await reviewShot(page, 'narrow');
    await page.setViewportSize({ width: 1200, height: 780 });
  });

  await check('a USB radio\'s card says "Reconnecting…" while its lost link is opened again, not "Connected"', async () => {
    await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: 'Radios' }).click();
    const card = page.getByTestId('device-card').filter({ hasText: usbPort });
    await card.getByRole('button', { name: 'Connect', exact: true }).click({ timeout: SHORT });
    await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
    await page.waitForFunction((p) => [...document.querySelectorAll('[data-testid=device-card]')].some((c) => c.textContent.includes(p) && c.textContent.includes('Connected')), usbPort, { timeout: SHORT });
    // The radio goes away under the link: the core keeps trying to open it again.
    usb.child.removeAllListeners('exit');
    usb.child.kill('SIGTERM');
    await page.getByTestId('pill-reconnecting').waitFor({ timeout: SHORT });
    await page
      .waitForFunction((p) => [...document.querySelectorAll('[data-testid=device-card]')].some((c) => c.textContent.includes(p) && c.textContent.includes('Reconnecting…')), usbPort, { timeout: SHORT })
      .catch(async () => {
        throw new Error(`while reconnecting the card reads "${(await card.textContent().catch(() => 'nothing')).trim()}"`);
      });
    assert(!(await card.textContent()).includes('Connected'), `the card reads ${await card.textContent()}`);
    await reviewShot(page, 'radios-usb-reconnecting');
    await page.getByTestId('reconnecting').getByRole('button', { name: 'Stop' }).click();
    await page.locator('.radio-pill:not(.on)').waitFor({ timeout: SHORT });
  });

});
