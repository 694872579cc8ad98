// The lock screen against the real core: a data folder put in passphrase mode by one run of
// vantrel-devhost starts the next run locked; a wrong passphrase shows the core's text and the
// right one brings the app up.
//     node tests/e2e/lock.test.mjs [path/to/vantrel-devhost]
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, coreCall, installBridgeClient, launchBrowser, recordCommands, SHORT, startProgram } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const devhostPath = resolve(process.argv[2] ?? join(root, 'build', 'vantrel-devhost'));
const passphrase = 'correct horse battery';
const AXE = readFileSync(createRequire(join(here, '..', 'package.json')).resolve('axe-core/axe.min.js'), 'utf8');

const profile = mkdtempSync(join(tmpdir(), 'vantrel-e2e-lock-'));
const dataDir = join(profile, 'data');
let host = null;
let browser = null;
let failure = null;

function startHost() {
  return startProgram(devhostPath, ['--data-dir', dataDir, '--until-stdin-closes', '1'], /^(http:\S+)/);
}

// Ends a devhost and waits for it, so that the next run may take the data folder.
function stopHost(h) {
  return new Promise((done) => {
    h.child.removeAllListeners('exit');
    h.child.on('exit', () => done());
    h.child.stdin.end();
  });
}

try {
  browser = await launchBrowser(join(profile, 'chromium'));
  const page = await browser.newPage();
  page.setDefaultTimeout(SHORT);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await recordCommands(page);
  await installBridgeClient(page);

  // First run: the app comes up unlocked; passphrase mode is turned on through the core.
  host = await startHost();
  let url = host.match[1];
  await page.goto(url);
  await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });
  const set = await coreCall(page, 'storage_set_passphrase', { passphrase });
  assert(set.ok && set.value === null, `storage_set_passphrase answered ${JSON.stringify(set)}`);
  await stopHost(host);
  host = null;

  // Second run on the same folder: locked until the passphrase is given.
  host = await startHost();
  url = host.match[1];
  await page.goto(url);
  const lock = page.getByTestId('lock-screen');
  await lock.waitFor({ timeout: SHORT });
  assert((await lock.textContent()).includes('Vantrel is locked'), 'the lock screen has no heading');
  assert((await page.getByTestId('radios-screen').count()) === 0, 'the app shows behind the lock screen');
  // The lock screen is the page's main landmark, and an accessibility engine finds nothing
  // critical or serious on it.
  assert((await page.getByRole('main').count()) === 1, 'the lock screen has no main landmark');
  await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious').map((v) => `${v.id} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert(found.length === 0, `the lock screen: ${found.join(' | ')}`);

  // Location sharing can be stopped without unlocking.
  await lock.getByTestId('location-button').click();
  await page.getByRole('dialog', { name: 'Location sources' }).waitFor();
  assert(await page.evaluate(() => !!document.activeElement?.closest('[role=dialog][aria-label="Location sources"]')), 'the location panel did not take the focus');
  await page.keyboard.press('Escape');
  await page.getByRole('dialog', { name: 'Location sources' }).waitFor({ state: 'detached' });

  // The help below the form offers the wipe it explains.
  await page.getByRole('button', { name: 'Forgot it, or need to erase everything?' }).click();
  const wipe = page.getByRole('button', { name: 'Hold to wipe everything' });
  assert(await wipe.isEnabled(), 'no panic wipe under the lock screen help');
  assert((await page.getByTestId('panic-wipe').textContent()).includes('(No radio connected.)'), 'the radio box without a radio');

  const field = page.getByLabel('Passphrase');
  const unlock = page.getByRole('button', { name: 'Unlock' });
  assert(await unlock.isDisabled(), 'Unlock is enabled with an empty field');
  await field.fill('not the passphrase');
  await unlock.click();
  const alert = lock.getByRole('alert');
  await alert.waitFor({ timeout: SHORT });
  const shown = (await alert.textContent()).trim();
  assert(shown === 'Wrong passphrase', `the lock screen shows "${shown}"`);
  assert((await field.inputValue()) === 'not the passphrase', 'the field lost its text after a failure');

  await field.fill(passphrase);
  const sentBefore = await page.evaluate(() => window.__commands.length);
  await unlock.click();
  await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });
  assert((await lock.count()) === 0, 'the lock screen stays after the right passphrase');
  // The screen behind takes the focus at its heading, not the page's body.
  await page.waitForFunction(() => document.activeElement?.matches('main h1'), null, { timeout: SHORT }).catch(async () => {
    throw new Error(`after unlocking the focus is on ${await page.evaluate(() => document.activeElement?.tagName)}`);
  });
  const status = await coreCall(page, 'storage_status', {});
  assert(status.ok && status.value.mode === 'passphrase' && status.value.unlocked === true,
    `storage_status answered ${JSON.stringify(status)}`);
  // What the lock hid is read again: the conversations as well as the scripts.
  await page.waitForFunction((n) => window.__commands.slice(n).some((c) => c.cmd === 'conversations'), sentBefore, { timeout: SHORT });
  // The scripts, unreadable while locked, are listed once unlocked.
  await page.locator('button[data-view="scripts"]').first().click();
  await page.getByTestId('scripts-empty').waitFor({ timeout: SHORT });
  assert((await page.getByTestId('scripts-message').count()) === 0, 'the Scripts screen still shows the locked text');
  assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
  console.log('lock: ok');
} catch (e) {
  failure = e;
} finally {
  if (browser) await browser.close();
  if (host) await stopHost(host);
  rmSync(profile, { recursive: true, force: true });
}
if (failure) {
  console.error(`lock: FAILED: ${failure.stack ?? failure}`);
  process.exit(1);
}
