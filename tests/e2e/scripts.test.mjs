// The Scripts screen against the real core and a simulated radio: a script with a mistake shows
// "Line N: …" at its line after Check and after Run; the rule builder makes a reply rule that
// answers a simulated node's message (radiosim prints the text it got); every control of the
// list and the editor (new from blank and from a template, open, run with and without rules and
// the keep-running question, stop, check, duplicate, save to a file, copy, delete, permissions,
// send interval, reference, tabs); the command line runs --info and --set lora.hop_limit 4, and
// after a reconnection the radio reports the new hop limit. Screenshots light and dark, narrow.
//     node tests/e2e/scripts.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { assert, coreCall, reviewShot, session, SHORT, testPaths, themeShots, waitUntil } from './harness.mjs';

const NOT_FOUND = /^Command \S+ not found$/;
const files = join(testPaths().shots, 'scripts-files');
rmSync(files, { recursive: true, force: true });
mkdirSync(files, { recursive: true });

const BLANK = '# One meshtastic command per line, e.g.\n# meshtastic --sendtext "Hello" --ch-index 1\n';

await session('scripts', { sim: ['--tcp', '0', '--nodes', '3', '--traffic', '2'], hostArgs: ['--dialog-dir', files], viewport: { width: 1280, height: 860 } }, async (s) => {
  const { page, check, shots, simPort } = s;
  // Every confirmation is answered by the next entry of `answers` (OK when none is queued).
  const confirms = [];
  const answers = [];
  page.on('dialog', (d) => {
    confirms.push(d.message());
    return answers.length && !answers.shift() ? d.dismiss() : d.accept();
  });
  const main = page.locator('main');
  const rail = (name) => page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: new RegExp(`^${name}(, |$)`) }).first();
  const sent = (cmd) => page.evaluate((c) => window.__commands.filter((x) => x.cmd === c), cmd);
  const lastSent = async (cmd) => (await sent(cmd)).at(-1);
  const waitSent = (cmd, n) => page.waitForFunction(([c, k]) => window.__commands.filter((x) => x.cmd === c).length >= k, [cmd, n], { timeout: SHORT });
  const answerOf = (c) => page.evaluate((id) => window.__answers[id], c.id);
  const notFound = () =>
    page.evaluate((re) => Object.values(window.__answers).filter((a) => !a.ok && new RegExp(re).test(a.error)).map((a) => a.error), NOT_FOUND.source);
  const simLine = (re) => s.sim.waitOutput((out) => out.match(re), re);
  const editor = () => main.getByRole('textbox', { name: /^Script\. / });
  // Replaces the editor's text by typing, as a user would; an open suggestion list is closed
  // before each line feed so that Enter starts a new line.
  const typeScript = async (text) => {
    await editor().click();
    await page.keyboard.press('ControlOrMeta+a');
    await page.keyboard.press('Delete');
    const lines = text.split('\n');
    for (const [i, line] of lines.entries()) {
      await page.keyboard.type(line);
      if (i === lines.length - 1) break;
      if (await page.getByRole('listbox', { name: 'Suggestions' }).isVisible()) await page.keyboard.press('Escape');
      await page.keyboard.press('Enter');
    }
  };
  const editorText = () => editor().evaluate((e) => ('value' in e ? e.value : [...e.querySelectorAll('.cm-line')].map((l) => l.textContent).join('\n')));
  const bar = () => page.getByTestId('editor-bar');
  const barButton = (name) => bar().getByRole('button', { name, exact: true });
  const row = (name) => main.locator('[data-script]').filter({ has: page.getByTestId('script-name').getByText(name, { exact: true }) });
  const menuItem = (name) => page.getByRole('menuitem', { name, exact: true });
  const actions = async (name, item) => {
    await main.getByRole('button', { name: `Actions for ${name}`, exact: true }).click();
    await menuItem(item).click();
  };
  // The editor's marks: the lines flagged, whichever way the editor shows them.
  const markedLines = () =>
    page.evaluate(() => {
      const field = document.querySelector('[aria-label="Script"]');
      const lines = [...document.querySelectorAll('[data-mark-line]')].map((e) => Number(e.dataset.markLine));
      if (lines.length) return lines;
      return field?.dataset.marks ? Array.from({ length: Number(field.dataset.marks) }, () => -1) : [];
    });
  const openScripts = async () => {
    await rail('Scripts').click();
    await page.getByTestId('scripts-screen').waitFor();
  };
  const tab = (name) => main.getByRole('tab', { name, exact: true });

  await page.goto(s.url);
  await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });

  await check('without scripts the screen says how to start, and the command line waits for a radio', async () => {
    await openScripts();
    await main.getByTestId('scripts-empty').getByText('No scripts yet. Start from a template, or write meshtastic commands one per line.').waitFor();
    await main.getByTestId('scripts-empty-state').getByText('meshtastic commands, one per line').waitFor();
    await tab('Command line').click();
    const field = main.getByRole('textbox', { name: 'Command' });
    assert(await field.isDisabled(), 'the command field is open without a radio');
    assert((await field.getAttribute('placeholder')) === 'Connect a radio first', 'placeholder without a radio');
    assert(await main.getByRole('button', { name: 'Run', exact: true }).isDisabled(), 'Run is open without a radio');
    await tab('Scripts').click();
    await reviewShot(page, 'scripts-empty');
  });

  await page.getByRole('button', { name: 'Radios', exact: true }).first().click();
  await page.getByLabel('Network address').fill(`127.0.0.1:${simPort}`);
  await page.locator('form:has([aria-label="Network address"])').getByRole('button', { name: 'Connect', exact: true }).click();
  await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });

  await check('a blank script is saved at once and opened with the blank text', async () => {
    await openScripts();
    await main.getByRole('button', { name: 'New script', exact: true }).first().click();
    const dialog = page.getByTestId('new-script');
    await dialog.getByRole('button', { name: /^Blank/ }).click();
    await dialog.waitFor({ state: 'detached' });
    await editor().waitFor();
    assert((await main.getByLabel('Script name').inputValue()) === 'New script', 'the name');
    assert((await editorText()) === BLANK, `the text: ${JSON.stringify(await editorText())}`);
    const saved = await lastSent('script_save');
    assert(saved.args.script.id === '' && saved.args.script.sendIntervalSecs === 30 && saved.args.script.background === null, `saved ${JSON.stringify(saved.args)}`);
    await row('New script').waitFor();
  });

  await check('running a script with nothing to run shows the core\'s sentence in the banner', async () => {
    await barButton('Run').click();
    await page.getByTestId('script-banner').getByText('This script has nothing to run').waitFor({ timeout: SHORT });
    const start = await lastSent('script_start');
    assert(start.args.enabled === false && start.args.background === null, `start ${JSON.stringify(start.args)}`);
    assert((await page.getByTestId('keep-running').count()) === 0, 'the keep-running question came for a script without rules');
  });

  await check('a mistake shows "Line 2: …" at its line after Check and after Run', async () => {
    await typeScript('meshtastic --info\nwhen banana\n  log hi\n');
    await barButton('Save').waitFor();
    await barButton('Check').click();
    const out = page.getByTestId('script-output');
    await out.getByText(/^Line 2: /).waitFor({ timeout: SHORT });
    await main.getByText('Check: what it would do').waitFor();
    assert((await markedLines()).length === 1, `marks after Check: ${await markedLines()}`);
    const marked = await markedLines();
    assert(marked[0] === 2 || marked[0] === -1, `marked ${marked}`);
    await reviewShot(page, 'scripts-check-error');
    await main.getByRole('button', { name: 'Close the check' }).click();
    await main.getByText('Output', { exact: true }).waitFor();
    assert((await markedLines()).length === 0, 'the mark stayed after the check closed');

    // The mistake is in a rule, so the keep-running question comes first.
    await barButton('Run').click();
    await page.getByTestId('keep-running').getByRole('button', { name: 'Run', exact: true }).click();
    const banner = page.getByTestId('script-banner');
    await banner.getByText(/^Line 2: /).waitFor({ timeout: SHORT });
    assert((await markedLines()).length === 1, 'no mark after Run');
    assert((await sent('script_save')).at(-1).args.script.source.includes('when banana'), 'Run did not save the text first');
    assert((await barButton('Save').count()) === 0, 'still unsaved after Run saved');
  });

  let replyName = 'Reply';
  await check('the rule builder makes a reply rule that answers a message from a simulated node', async () => {
    // the core refuses a name over 100 characters, so the field takes no more
    await main.getByLabel('Script name').fill('n'.repeat(150));
    assert((await main.getByLabel('Script name').inputValue()).length === 100, 'the script name takes more than 100 characters');
    await main.getByLabel('Script name').fill(replyName);
    await typeScript('# Answers hellos\n');
    await barButton('Add a rule').click();
    const dialog = page.getByTestId('rule-builder');
    await dialog.waitFor();
    const preview = dialog.getByTestId('rule-text');
    assert((await preview.textContent()) === 'when message on channel 1\n  meshtastic --sendtext "…" --ch-index 1\n', `first text: ${await preview.textContent()}`);
    await dialog.getByLabel('Channel', { exact: true }).selectOption('0');
    await dialog.getByLabel('Containing').fill('Hello');
    await dialog.getByRole('button', { name: 'Another step' }).click();
    assert((await dialog.getByTestId('rule-step').count()) === 2, 'no second step');
    await dialog.getByRole('button', { name: 'Remove' }).nth(1).click();
    assert((await dialog.getByRole('button', { name: 'Remove' }).count()) === 0, 'Remove shown for the only step');
    await dialog.getByLabel('Step 1', { exact: true }).selectOption('dm');
    const nodeChoice = dialog.getByLabel('Step 1 node');
    assert((await nodeChoice.locator('option').first().textContent()) === 'Whoever sent it', 'the empty node entry');
    await dialog.getByLabel('Step 1 text').fill('Hi {sender}, got it');
    const want = 'when message on channel 0 contains "Hello"\n  meshtastic --sendtext "Hi {sender}, got it" --dest {sender_id}\n';
    assert((await preview.textContent()) === want, `rule text: ${await preview.textContent()}`);
    await reviewShot(page, 'scripts-rule-builder');
    // A stray press beside the dialog keeps the rule being built.
    await page.mouse.click(5, 5);
    assert((await preview.textContent()) === want, 'a press on the backdrop closed the rule builder');
    await dialog.getByRole('button', { name: 'Add to script' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert((await editorText()) === `# Answers hellos\n\n${want}`, `after adding: ${JSON.stringify(await editorText())}`);

    // Cancel, the close icon and Escape leave the text alone.
    await barButton('Add a rule').click();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await barButton('Add a rule').click();
    await dialog.getByRole('button', { name: 'Close', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await barButton('Add a rule').click();
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert((await editorText()) === `# Answers hellos\n\n${want}`, 'closing the rule builder changed the text');

    await barButton('Run').click();
    const keep = page.getByTestId('keep-running');
    await keep.waitFor({ timeout: SHORT });
    assert((await keep.getAttribute('aria-label')) === `Keep "${replyName}" running?`, 'the question title');
    assert(await keep.getByLabel('Keep running after I close the window').isChecked(), 'keep running not preset');
    await keep.getByRole('button', { name: 'Cancel' }).click();
    await keep.waitFor({ state: 'detached' });
    await barButton('Run').click();
    await keep.getByLabel('Start its rules again when Vantrel starts').uncheck();
    await keep.getByRole('button', { name: 'Run', exact: true }).click();
    const start = await lastSent('script_start');
    assert(start.args.enabled === false && start.args.background === true, `start ${JSON.stringify(start.args)}`);
    await page.getByTestId('active-banner').getByText('keeps running when the window is closed').waitFor({ timeout: SHORT });
    await row(replyName).getByTestId('state-pill').getByText('active').waitFor();
    await main.getByTestId('active-count').getByText('1 script active').waitFor();
    await page.waitForFunction(() => document.querySelector('button[data-view="scripts"] span.rounded-full')?.textContent === '1');

    const m = await simLine(/radiosim: text "Hi (.+), got it" to (!\w{8}) on channel 0/);
    const node = Number.parseInt(m[2].slice(1), 16);
    const nodes = (await coreCall(page, 'list_nodes')).value;
    const them = nodes.find((n) => n.num === node);
    assert(them && them.info?.user?.longName === m[1], `the reply went to ${m[2]} for ${m[1]}`);
    await page.getByTestId('script-output').getByText(`Sending text message Hi ${m[1]}, got it to ${m[2]}`, { exact: false }).waitFor({ timeout: SHORT });
    await themeShots(page, shots, 'scripts', [[1280, 'light'], [1280, 'dark'], [900, 'light'], [560, 'dark']]);
  });

  await check('in the narrow layout the editor has a way back to the list', async () => {
    await page.setViewportSize({ width: 560, height: 800 });
    try {
      await barButton('Back to scripts').click();
      await page.getByRole('button', { name: 'New script', exact: true }).first().waitFor();
      assert((await bar().isVisible()) === false, 'the editor shows beside the list');
      await row(replyName).click();
      await bar().waitFor();
      assert((await row(replyName).isVisible()) === false, 'the list shows beside the editor');
      await barButton('Reference').click();
      await main.getByRole('complementary', { name: 'What you can write' }).waitFor();
      await reviewShot(page, 'scripts-560-reference');
      await barButton('Reference').click();
    } finally {
      await page.setViewportSize({ width: 1280, height: 860 });
    }
  });

  await check('Stop from the editor and from the menu, Run and Check from the menu', async () => {
    await barButton('Stop').click();
    await barButton('Run').waitFor({ timeout: SHORT });
    assert((await lastSent('script_stop')).args.id, 'no stop');
    await actions(replyName, 'Run');
    await page.getByTestId('keep-running').getByRole('button', { name: 'Run', exact: true }).click();
    await barButton('Stop').waitFor({ timeout: SHORT });
    const stops = (await sent('script_stop')).length;
    await actions(replyName, 'Stop');
    await waitSent('script_stop', stops + 1);
    await barButton('Run').waitFor({ timeout: SHORT });
    const checks = (await sent('script_dry_run')).length;
    await actions(replyName, 'Check what it would do');
    await waitSent('script_dry_run', checks + 1);
    await main.getByText('Check: what it would do').waitFor();
  });

  let templateText = '';
  await check('a template opens; permissions and pace are saved; the reference opens and closes', async () => {
    await main.getByRole('button', { name: 'New script', exact: true }).first().click();
    await page.getByTestId('new-script').getByRole('button', { name: /^Auto-reply/ }).click();
    await page.waitForFunction(() => document.querySelector('[aria-label="Script name"]')?.value === 'Auto-reply');
    assert((await editorText()).startsWith('# Answers anyone who asks for "status" on channel 1.\n'), 'template text');
    await main.getByLabel('Change settings').check();
    await main.getByLabel('Restart, reset or remove').check();
    await main.getByLabel('Careful').waitFor();
    await main.getByLabel('Send interval').selectOption('60');
    await barButton('Save').click();
    await barButton('Save').waitFor({ state: 'detached' });
    const saved = (await lastSent('script_save')).args.script;
    assert(saved.perms.settings && saved.perms.danger && saved.sendIntervalSecs === 60, `saved ${JSON.stringify(saved)}`);
    templateText = await editorText();

    const reference = barButton('Reference');
    await reference.click();
    const panel = main.getByRole('complementary', { name: 'What you can write' });
    await panel.waitFor();
    assert((await reference.getAttribute('aria-pressed')) === 'true', 'Reference not shown pressed');
    await panel.getByRole('button', { name: /^meshtastic / }).first().click();
    await barButton('Save').waitFor();
    assert((await editorText()) !== templateText && (await editorText()).includes('meshtastic --'), 'the pick was not inserted');
    await panel.getByRole('button', { name: 'Close', exact: true }).click();
    await panel.waitFor({ state: 'detached' });
    await reference.click();
    await panel.waitFor();
    await reference.click();
    await panel.waitFor({ state: 'detached' });
  });

  await check('opening another script asks before dropping unsaved changes', async () => {
    answers.push(false);
    await row(replyName).click();
    assert(confirms.at(-1) === 'Discard your unsaved changes?', `asked ${confirms.at(-1)}`);
    assert((await main.getByLabel('Script name').inputValue()) === 'Auto-reply', 'switched after Cancel');
    answers.push(true);
    await row(replyName).click();
    await page.waitForFunction((n) => document.querySelector('[aria-label="Script name"]')?.value === n, replyName);
    await actions('Auto-reply', 'Open');
    await page.waitForFunction(() => document.querySelector('[aria-label="Script name"]')?.value === 'Auto-reply');
    assert((await editorText()) === templateText, 'the discarded pick is still there');
  });

  await check('Duplicate copies the text without permissions or pace and opens the copy', async () => {
    await actions('Auto-reply', 'Duplicate');
    await page.waitForFunction(() => document.querySelector('[aria-label="Script name"]')?.value === 'Auto-reply (copy)');
    const copy = (await lastSent('script_save')).args.script;
    assert(!copy.perms.settings && !copy.perms.danger && copy.sendIntervalSecs === 30 && copy.id === '', `copy ${JSON.stringify(copy)}`);
    assert(!(await main.getByLabel('Change settings').isChecked()), 'the copy may change settings');
  });

  await check('Save to a file writes the text; Copy puts it on the clipboard', async () => {
    await actions('Auto-reply (copy)', 'Save to a file\u2026');
    const path = join(files, 'Auto-reply copy.txt');
    await waitUntil(() => existsSync(path), `the file ${path}`);
    assert(readFileSync(path, 'utf8').startsWith('# Answers anyone who asks'), 'the file\'s text');
    await s.browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(s.url).origin });
    await actions('Auto-reply (copy)', 'Copy the script');
    await page.waitForFunction(async () => (await navigator.clipboard.readText()).startsWith('# Answers anyone who asks'));
  });

  await check('Delete asks first, from the menu and from the editor', async () => {
    answers.push(false);
    await actions('Auto-reply (copy)', 'Delete');
    assert(confirms.at(-1) === 'Delete "Auto-reply (copy)"?', `asked ${confirms.at(-1)}`);
    assert((await row('Auto-reply (copy)').count()) === 1, 'deleted after Cancel');
    await actions('Auto-reply (copy)', 'Delete');
    await row('Auto-reply (copy)').waitFor({ state: 'detached' });
    await main.getByTestId('scripts-empty-state').waitFor();

    await row(replyName).click();
    answers.push(false);
    await barButton('Delete').click();
    assert(confirms.at(-1) === `Delete "${replyName}"?`, `asked ${confirms.at(-1)}`);
    // A script without a name is asked about by the name the list gives it.
    await main.getByLabel('Script name').fill('');
    await barButton('Delete').click();
    assert(confirms.at(-1) === 'Delete "Untitled"?', `asked ${confirms.at(-1)}`);
    await row(replyName).waitFor({ state: 'detached' });
    await main.getByTestId('scripts-empty-state').waitFor();
  });

  await check('the command line runs --info, checks and sets the hop limit, and walks its history', async () => {
    await tab('Command line').click();
    const field = main.getByRole('textbox', { name: 'Command' });
    assert((await field.inputValue()) === 'meshtastic --info', 'the first command');
    const out = page.getByTestId('command-output');
    await field.press('Enter');
    await out.getByText('$ meshtastic --info', { exact: true }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=command-output] [data-level]').length > 3, null, { timeout: SHORT });
    await field.fill('meshtastic --set lora.hop_limit 4');
    await main.getByRole('button', { name: 'Check', exact: true }).click();
    await out.getByText('(check) $ meshtastic --set lora.hop_limit 4').waitFor();
    const dry = await lastSent('run_command');
    assert(dry.args.dryRun === true, 'Check ran for real');
    await field.fill('meshtastic --set lora.hop_limit 4');
    await main.getByRole('button', { name: 'Run', exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=command-output] [data-level=cmd]').length === 3);
    await simLine(/radiosim: admin setConfig/);
    await page.waitForFunction(() => !document.querySelector('[data-testid=command-box] button[disabled]'), null, { timeout: SHORT });
    const answer = await answerOf(await lastSent('run_command'));
    assert(answer.ok && !answer.value.some((l) => l.level === 'error'), `set answered ${JSON.stringify(answer)}`);

    await field.fill('');
    await field.press('ArrowUp');
    assert((await field.inputValue()) === 'meshtastic --set lora.hop_limit 4', 'Up once');
    await field.press('ArrowUp');
    assert((await field.inputValue()) === 'meshtastic --info', 'Up twice');
    await field.press('ArrowUp');
    assert((await field.inputValue()) === 'meshtastic --info', 'Up past the oldest');
    await field.press('ArrowDown');
    assert((await field.inputValue()) === 'meshtastic --set lora.hop_limit 4', 'Down once');
    await field.press('ArrowDown');
    assert((await field.inputValue()) === '', 'Down to the end');
    await themeShots(page, shots, 'scripts-cli', [[1280, 'dark'], [700, 'light']]);

    // The output stays while the screen shows, across tabs.
    await tab('Scripts').click();
    await tab('Command line').click();
    await out.getByText('$ meshtastic --info', { exact: true }).waitFor();
  });

  await check('after a reconnection the radio reports hop limit 4', async () => {
    await coreCall(page, 'disconnect');
    await page.locator('.radio-pill.on').waitFor({ state: 'detached', timeout: SHORT });
    await page.getByRole('button', { name: 'Radios', exact: true }).first().click();
    await page.getByLabel('Network address').fill(`127.0.0.1:${simPort}`);
    await page.locator('form:has([aria-label="Network address"])').getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
    const config = (await coreCall(page, 'radio_snapshot')).value.snapshot.config;
    const lora = config.find((c) => c.lora)?.lora;
    assert(lora?.hopLimit === 4, `the radio reports ${JSON.stringify(lora)}`);
    await openScripts();
    await tab('Command line').click();
    const field = main.getByRole('textbox', { name: 'Command' });
    await field.fill('meshtastic --get lora.hop_limit');
    await field.press('Enter');
    await page.getByTestId('command-output').getByText(/hop_limit.*4/).waitFor({ timeout: SHORT });
  });

  await check('every command the screen called is registered', async () => {
    const missing = await notFound();
    assert(missing.length === 0, `not found: ${missing}`);
  });
});
