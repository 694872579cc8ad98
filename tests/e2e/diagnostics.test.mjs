// The Diagnostics and App settings screens, the command palette and the panic wipe against the
// real core and a simulated radio: the computer's checks before connecting, the radio's checks,
// a node's checks and a connection test run to its report, the history table, a diagnostic file
// saved and compared with the other side's file, the radio log recorded; a computer check's
// command line copied; the palette opened from
// the keyboard; every App settings control, a chat-history wipe, and a panic wipe that a short
// hold leaves alone and a 2 s hold carries out (the data folder checked after). Screenshots.
//     node tests/e2e/diagnostics.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { assert, reviewShot, session, SHORT, testPaths, themeShots } from './harness.mjs';

const NOT_FOUND = /^Command \S+ not found$/;
const files = join(testPaths().shots, 'diagnostics-files');
rmSync(files, { recursive: true, force: true });
mkdirSync(files, { recursive: true });

// Every file below a folder, as paths relative to it.
function tree(dir, base = dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? tree(p, base) : [p.slice(base.length + 1)];
  });
}

// The simulated radio prints a log line twice a second, which the Radio log tab records.
await session('diagnostics', { sim: ['--tcp', '0', '--nodes', '3', '--traffic', '0', '--chatter', '500'], hostArgs: ['--dialog-dir', files, '--fake-devices', '1'] }, async (s) => {
  const { page, check, shots, simPort, profile } = s;
  const dataDir = join(profile, 'data');
  const dialogs = [];
  page.on('dialog', (d) => (dialogs.push(d.message()), d.accept()));
  const main = page.locator('main');
  const rail = (name) => page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: new RegExp(`^${name}(, |$)`) }).first();
  const show = async (label, key) => {
    await rail(label).click();
    await page.waitForFunction((v) => document.querySelector('main')?.dataset.view === v, key);
  };
  const tab = (name) => main.getByRole('tab', { name, exact: true });
  const sent = (cmd) => page.evaluate((c) => window.__commands.filter((x) => x.cmd === c), cmd);
  const notFound = () =>
    page.evaluate((re) => Object.values(window.__answers).filter((a) => !a.ok && new RegExp(re).test(a.error)).map((a) => a.error), NOT_FOUND.source);
  const shot = (name) => reviewShot(page, name);
  const shotsOf = (name) => themeShots(page, shots, name, [[1200, 'dark'], [700, 'light']]);

  await page.goto(s.url);
  await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });

  await check('before connecting, This radio asks for a radio and the computer checks run', async () => {
    await show('Diagnostics', 'diagnostics');
    await main.getByText('Connect a radio to check its settings.', { exact: false }).waitFor();
    const checks = page.getByTestId('connection-checks');
    // the dev host's made-up adapter has a port this user may not open
    const denied = checks.locator('[data-finding="noaccess-vantrel-devhost-none"]');
    await denied.waitFor({ timeout: SHORT });
    assert((await denied.getByTestId('check-command').textContent()) === 'sudo usermod -aG dialout $USER', 'the command line');
    await s.browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(s.url).origin });
    await denied.getByRole('button', { name: 'Copy' }).click();
    await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'sudo usermod -aG dialout $USER');
    await checks.getByRole('button', { name: 'Check again' }).click();
    await checks.getByRole('button', { name: 'Check again' }).waitFor();
    for (const name of ['A node', 'History', 'Radio log']) {
      await tab(name).click();
      await main.getByText('Connect a radio first.').waitFor();
    }
    await tab('Compare').click();
    await main.getByText('Connect your radio first.').waitFor();
    await tab('This radio').click();
    await shot('diagnostics-offline-1200');
  });

  await show('Radios', 'radios');
  await page.getByLabel('Network address').fill(`127.0.0.1:${simPort}`);
  await page.locator('form:has([aria-label="Network address"])').getByRole('button', { name: 'Connect', exact: true }).click();
  await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });

  await check('the radio checks are shown', async () => {
    await show('Diagnostics', 'diagnostics');
    const list = main.getByTestId('findings');
    await list.locator('[data-finding]').first().waitFor({ timeout: SHORT });
    const levels = await list.locator('[data-finding]').evaluateAll((els) => els.map((e) => e.dataset.level));
    const order = { problem: 0, warn: 1, info: 2, ok: 3 };
    assert(levels.length > 1 && levels.every((l, i) => i === 0 || order[levels[i - 1]] <= order[l]), `levels ${levels}`);
    await main.getByRole('button', { name: 'Check again' }).click();
    await page.waitForFunction(() => window.__commands.filter((c) => c.cmd === 'radio_checks').length >= 2);
    await shot('diagnostics-radio-1200');
  });

  let nodeName = '';
  await check('a connection test to a node runs to its report', async () => {
    await tab('A node').click();
    const select = main.getByLabel('Node to check');
    const options = await select.locator('option').allTextContents();
    assert(options[0] === 'Pick a node…' && options.length === 4, `options ${options}`);
    await select.selectOption({ index: 1 });
    nodeName = options[1];
    await main.getByRole('heading', { name: nodeName }).waitFor();
    await main.getByTestId('findings').locator('[data-finding]').first().waitFor({ timeout: SHORT });
    await main.getByRole('button', { name: 'Test the connection' }).click();
    const panel = main.getByTestId('conn-test');
    await panel.getByText(`Test the connection to ${nodeName}`).waitFor();
    await panel.getByLabel('Number of test packets').selectOption('1');
    const plan = await panel.locator('p').first().textContent();
    // the simulated radio's hop limit is 3: 30 + 30 + 22 + 24 = 106 s
    assert(plan.includes('then 1 small test packet that') && plan.endsWith('It takes up to about 2 minutes.'), `plan ${plan}`);
    await panel.getByRole('button', { name: 'Start the test' }).click();
    await panel.getByTestId('conn-progress').waitFor();
    // Leaving the screen keeps the test: back on it, its progress or its report shows, not the form.
    await page.locator('button[data-view="chat"]').first().click();
    await page.locator('main[data-view="chat"]').waitFor();
    await page.locator('button[data-view="diagnostics"]').first().click();
    await panel.getByTestId('conn-progress').or(panel.getByText('Each packet')).first().waitFor({ timeout: SHORT });
    assert((await panel.getByRole('button', { name: 'Start the test' }).count()) === 0, 'the running test was lost');
    await panel.getByText('Each packet').waitFor({ timeout: SHORT });
    const lines = await panel.getByTestId('packet-lines').locator('li').allTextContents();
    assert(lines.length === 1 && /Direct 1\s*Confirmed/.test(lines[0]), `lines ${lines}`);
    const plans = await sent('connection_test');
    assert(JSON.stringify(plans[0].args.plan) === JSON.stringify({ node: plans[0].args.plan.node, packets: 1, traceroute: true, channel: null }), `plan ${JSON.stringify(plans[0].args)}`);
    await shot('diagnostics-test-1200');
    await panel.getByRole('button', { name: 'Test again' }).click();
    await panel.getByLabel('Number of test packets').selectOption('5');
    await panel.getByRole('button', { name: 'Start the test' }).click();
    await panel.getByTestId('conn-progress').waitFor();
    // Away on another tab, or on another screen and back through the radio's "Check this radio":
    // A node shows the running test with Stop, not the start button.
    await tab('This radio').click();
    await tab('A node').click();
    await panel.getByRole('button', { name: 'Stop' }).waitFor({ timeout: SHORT });
    await page.locator('button[aria-label="Chat"]').first().click();
    await page.locator('main[data-view="chat"]').waitFor();
    await page.locator('.radio-pill').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Check this radio' }).click();
    await main.getByTestId('radio-tab').waitFor();
    await tab('A node').click();
    await panel.getByRole('button', { name: 'Stop' }).waitFor({ timeout: SHORT });
    assert((await main.getByRole('button', { name: 'Test the connection' }).count()) === 0, 'the start button shows beside the running test');
    await panel.getByRole('button', { name: 'Stop' }).click();
    await panel.getByRole('button', { name: /^(Test again|Start the test)$/ }).waitFor({ timeout: SHORT });
    assert((await sent('connection_test_cancel')).length === 1, 'Stop sent no cancel');
    if (await panel.getByRole('button', { name: 'Test again' }).isVisible()) await panel.getByRole('button', { name: 'Test again' }).click();
    await panel.getByRole('button', { name: 'Cancel' }).click();
    await main.getByRole('button', { name: 'Test the connection' }).waitFor();
  });

  await check('a direct message from the node menu shows in the history table, whose row opens the node', async () => {
    await main.getByRole('heading', { name: nodeName }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Message', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('main')?.dataset.view === 'chat');
    const box = page.getByLabel('Message', { exact: true });
    await box.fill('Testing the link');
    await box.press('Enter');
    await page.waitForFunction(() => window.__commands.some((c) => c.cmd === 'send_message' && c.args.text === 'Testing the link'));
    await show('Diagnostics', 'diagnostics');
    await tab('History').click();
    const history = main.getByTestId('history-tab');
    await history.getByLabel('Period').selectOption('30');
    const row = history.locator('tbody tr', { hasText: nodeName });
    await row.waitFor({ timeout: SHORT });
    const cells = await row.locator('td').allTextContents();
    // the message and the connection test's packet
    assert(Number(cells[1]) >= 1 && /\(\d+%\)/.test(cells[2]), `row ${cells}`);
    assert((await sent('send_message')).length === 1, 'the message went more than once');
    const days = (await sent('delivery_history')).map((c) => c.args.days);
    assert(days.includes(7) && days.includes(30), `days ${days}`);
    await shot('diagnostics-history-1200');
    await row.click();
    await main.getByTestId('node-tab').waitFor();
    assert((await main.getByLabel('Node to check').locator('option:checked').textContent()) === nodeName, 'the row did not open its node');
  });

  await check('a diagnostic file is saved, and the other side\'s file is compared with ours', async () => {
    await tab('Compare').click();
    const compare = main.getByTestId('compare-tab');
    await compare.getByLabel('Who the file is for').selectOption({ label: nodeName });
    await compare.getByRole('button', { name: 'Save…' }).click();
    await compare.getByTestId('diag-saved').waitFor({ timeout: SHORT });
    const mineName = readdirSync(files).find((f) => f.startsWith('vantrel-diagnostics-') && f.endsWith(`-for-${nodeName.replace(/\s+/g, '-')}.json`));
    assert(mineName, `saved files ${readdirSync(files)}`);
    const mine = JSON.parse(readFileSync(join(files, mineName), 'utf8'));
    assert(mine.format === 'vantrel-diagnostics' && mine.about?.num, `file ${JSON.stringify(mine).slice(0, 200)}`);
    // Their file: the same shape, seen from the node the file was about, on another preset.
    const theirs = {
      ...mine,
      radio: { ...mine.radio, num: mine.about.num, name: nodeName, preset: mine.radio.preset === 'MEDIUM_FAST' ? 'LONG_FAST' : 'MEDIUM_FAST' },
      about: { ...mine.about, num: mine.radio.num, name: mine.radio.name },
    };
    writeFileSync(join(files, 'theirs.json'), JSON.stringify(theirs, null, 2));
    await compare.getByRole('button', { name: 'Open their file…' }).click();
    const result = compare.getByTestId('comparison');
    await result.waitFor({ timeout: SHORT });
    const heading = await result.locator('h3').first().textContent();
    assert(heading === `${mine.radio.name} and ${nodeName}`, `heading ${heading}`);
    const preset = result.getByTestId('comparison-rows').locator('tr', { hasText: 'Preset *' });
    assert((await preset.getAttribute('data-same')) === 'false' && (await preset.getAttribute('class')).includes('text-bad'), 'the preset row is not marked');
    await result.locator('[data-finding^="air-"]').first().waitFor();
    await shot('diagnostics-compare-1200');
    await result.scrollIntoViewIfNeeded();
    await shotsOf('diagnostics-comparison');
    writeFileSync(join(files, 'broken.json'), '{"format":"other"}');
    await compare.getByRole('button', { name: 'Open their file…' }).click();
    await compare.getByRole('alert').getByText('Not a Vantrel diagnostic file', { exact: false }).waitFor();
  });

  await check('the radio log records the radio\'s lines, filters them and saves them', async () => {
    await tab('Radio log').click();
    const log = main.getByTestId('log-tab');
    await log.getByText('The radio is sending its log', { exact: false }).waitFor({ timeout: SHORT });
    await log.getByRole('button', { name: 'Start recording' }).click();
    await log.getByText('Now send the messages you want to look into.').waitFor();
    await log.getByRole('button', { name: /^Stop \([1-9]\d* lines\)$/ }).waitFor({ timeout: SHORT });
    await log.getByRole('button', { name: /^Stop/ }).click();
    const shown = await log.getByTestId('recorded-lines').locator('div').count();
    await log.getByRole('checkbox', { name: /^Only lines about messages I sent \(0\)$/ }).check();
    assert((await log.getByTestId('recorded-lines').count()) === 0 || (await log.getByTestId('recorded-lines').locator('div').count()) === 0, 'the filter kept lines');
    await log.getByRole('checkbox', { name: /^Only lines about messages I sent/ }).uncheck();
    await log.getByRole('button', { name: 'Save…' }).click();
    // The core answers once the file is written.
    await page.waitForFunction(() => window.__commands.some((c) => c.cmd === 'save_text' && window.__answers[c.id]));
    const saved = readFileSync(join(files, 'radio-log.txt'), 'utf8').split('\n');
    assert(saved.length === shown && saved.every((l) => /^\d{4}-\d\d-\d\dT\S+Z \S/.test(l)), `saved ${saved.slice(0, 3)}`);
    await log.getByRole('button', { name: 'Record again' }).waitFor();
    await shot('diagnostics-log-1200');
  });

  await check('the command palette opens from the keyboard and runs an action', async () => {
    await page.keyboard.press('Control+k');
    const palette = page.getByRole('dialog', { name: 'Command palette' });
    await palette.waitFor();
    const rows = palette.getByRole('option');
    assert((await rows.count()) === 22, `rows ${await rows.count()}`);
    await page.keyboard.press('ArrowDown');
    assert((await rows.nth(1).getAttribute('aria-selected')) === 'true', 'Down did not move');
    await page.keyboard.press('Escape');
    await palette.waitFor({ state: 'detached' });
    await page.keyboard.press('Control+K');
    await palette.getByLabel('Search').fill('hop limit');
    await palette.getByText('Settings', { exact: true }).waitFor();
    await shot('palette-1200');
    await palette.getByLabel('Search').fill('app settings');
    await page.keyboard.press('Enter');
    await palette.waitFor({ state: 'detached' });
    await page.getByTestId('app-settings-screen').waitFor();
  });

  await check('every App settings control answers', async () => {
    const screen = page.getByTestId('app-settings-screen');
    await screen.getByTestId('data-dir').waitFor();
    await shotsOf('app-settings-top');
    assert((await screen.getByTestId('data-dir').textContent()).startsWith(dataDir), 'the data folder is not shown');
    await screen.getByRole('button', { name: 'Dark', exact: true }).click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await screen.getByRole('button', { name: 'Blue', exact: true }).click();
    await screen.getByRole('button', { name: 'Light', exact: true }).click();
    const sounds = screen.getByRole('switch', { name: 'Sounds', exact: true });
    const wasOn = await sounds.isChecked();
    await sounds.click();
    assert((await sounds.isChecked()) !== wasOn, 'the sounds switch did not flip');
    if (!(await sounds.isChecked())) await sounds.click();
    await screen.getByRole('button', { name: 'Play the message sound' }).click();
    await screen.getByRole('switch', { name: 'Alerts and errors' }).click();
    await screen.getByRole('switch', { name: 'Quiet hours' }).click();
    await screen.getByLabel('Quiet from').fill('21:30');
    await screen.getByRole('switch', { name: 'Quiet hours' }).click();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vantrel.sound')));
    assert(stored.categories.alerts === false && stored.quiet.from === '21:30' && stored.quiet.on === false, `sound ${JSON.stringify(stored)}`);
    await screen.getByRole('switch', { name: 'Show Vantrel in the system tray' }).click();
    await screen.getByRole('switch', { name: "Don't load the node list" }).click();
    const noNodes = await sent('radio_set_no_nodes');
    assert(noNodes.at(-1).args.on === true, `no nodes ${JSON.stringify(noNodes)}`);
    assert((await sent('tray_set')).at(-1).args.on === false, 'tray_set');
    await screen.getByRole('switch', { name: "Don't load the node list" }).click();
    await screen.getByRole('switch', { name: 'Show Vantrel in the system tray' }).click();
    await screen.getByLabel('Keep messages', { exact: true }).selectOption('90');
    await page.waitForFunction(() => window.__commands.some((c) => c.cmd === 'storage_set_retention' && c.args.days === 90));
    await screen.getByRole('switch', { name: 'Hardened mode' }).click();
    const hard = page.getByTestId('hardened-dialog');
    await hard.getByLabel('Passphrase', { exact: true }).fill('seven77');
    await hard.getByText('Too short', { exact: false }).waitFor();
    assert(await hard.getByRole('button', { name: 'Turn on' }).isDisabled(), 'a short passphrase can be confirmed');
    await hard.getByLabel('Passphrase', { exact: true }).fill('four plain unrelated words');
    await hard.getByText('Strong', { exact: false }).waitFor();
    await hard.getByRole('button', { name: 'Cancel' }).click();
    await hard.waitFor({ state: 'detached' });
    await shot('app-settings-1200');
  });

  await check('deleting chat history answers with the counts', async () => {
    const screen = page.getByTestId('app-settings-screen');
    await screen.getByRole('button', { name: 'Delete chat history…' }).click();
    const dialog = page.getByTestId('wipe-dialog');
    await dialog.getByText('From every radio\'s history on this computer, this deletes:').waitFor();
    await shot('wipe-dialog-1200');
    await dialog.getByRole('button', { name: 'Delete chat history', exact: true }).click();
    await screen.getByTestId('wipe-result').waitFor({ timeout: SHORT });
    const text = await screen.getByTestId('wipe-result').textContent();
    assert(/^Deleted \d+ messages?\. Old copies on disk can't be read any more: the storage key was changed\.$/.test(text), `result ${text}`);
    const req = (await sent('wipe_data'))[0].args.req;
    assert(JSON.stringify(req) === '{"location":false,"chat":true,"logs":true,"radioNodes":false,"passphrase":null}', `req ${JSON.stringify(req)}`);
  });

  await check('deleting location data, the radio box ticked, asks the core and answers with the counts', async () => {
    const screen = page.getByTestId('app-settings-screen');
    await screen.getByRole('button', { name: 'Delete location data…' }).click();
    const dialog = page.getByTestId('wipe-dialog');
    await dialog.getByText('Where other nodes have been (their position history)').waitFor();
    await dialog.getByLabel('Also delete saved logs').uncheck();
    await dialog.getByLabel('Also make the connected radio forget the nodes it has heard').check();
    await dialog.getByRole('button', { name: 'Delete location data', exact: true }).click();
    await dialog.waitFor({ state: 'detached', timeout: SHORT });
    const text = await screen.getByTestId('wipe-result').textContent();
    assert(/^Deleted \d+ surveys? and \d+ saved positions?\. Old copies/.test(text), `result ${text}`);
    const req = (await sent('wipe_data')).at(-1).args.req;
    assert(JSON.stringify(req) === '{"location":true,"chat":false,"logs":false,"radioNodes":true,"passphrase":null}', `req ${JSON.stringify(req)}`);
  });

  await check('no command answered "not found"', async () => {
    const missing = await notFound();
    assert(missing.length === 0, missing.join(', '));
  });

  await check('a short hold sends nothing; a 2 s hold wipes the history and reloads the page', async () => {
    const history = join(dataDir, 'history');
    const before = tree(history);
    const keyBefore = readFileSync(join(history, 'storage.key'));
    assert(before.some((f) => f.endsWith('.vault')), `history before ${before}`);
    const panic = page.getByTestId('panic-wipe');
    await panic.getByRole('checkbox').uncheck();
    const button = panic.getByRole('button', { name: 'Hold to wipe everything' });
    await button.scrollIntoViewIfNeeded();
    const box = await button.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    // The holds are timed on the page's clock, stopped and moved on by hand, so a busy machine
    // can neither stretch nor cut them short.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.mouse.down();
    await page.clock.runFor(1000);
    // Half way the fill covers part of the button in a colour of its own, so the hold shows.
    const hold = await button.evaluate((b) => {
      const fill = b.querySelector('[data-testid=hold-fill]');
      return { fill: getComputedStyle(fill).backgroundColor, button: getComputedStyle(b).backgroundColor, share: fill.offsetWidth / b.offsetWidth };
    });
    await reviewShot(button, 'panic-wipe-hold', '', { settle: false });
    await page.mouse.up();
    assert(hold.share > 0.2 && hold.share < 0.9 && hold.fill !== hold.button && hold.fill !== 'rgba(0, 0, 0, 0)', `the hold's fill ${JSON.stringify(hold)}`);
    await page.clock.runFor(1500);
    assert((await sent('panic_wipe')).length === 0, 'a 1 s hold sent the wipe');
    await page.evaluate(() => localStorage.setItem('vantrel.e2e', '"kept?"'));
    const reloaded = page.waitForEvent('load', { timeout: SHORT });
    await page.mouse.down();
    await page.clock.runFor(2300);
    await page.mouse.up();
    await page.clock.resume();
    await reloaded;
    assert((await page.evaluate(() => localStorage.getItem('vantrel.e2e'))) === null, 'the local storage was kept');
    await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });
    const after = tree(history);
    assert(!after.some((f) => f.endsWith('.vault')), `history after ${after}`);
    assert(!readFileSync(join(history, 'storage.key')).equals(keyBefore), 'the storage key was kept');
    // The page comes back empty, so it says what went before it reloads.
    assert(JSON.stringify(dialogs) === JSON.stringify(['Erased everything Vantrel kept on this computer: messages, node history, settings backups, remembered boards and preferences.']), `alerts ${dialogs}`);
  });
});
