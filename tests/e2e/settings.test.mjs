// The Radio settings screen against the real core and a simulated radio: a setting and a
// channel changed, the review with its command lines (the new key masked), applied (radiosim
// prints the admin messages it got) and read back after the radio reconnects; search and its
// highlight; a remote node's settings read with its progress; a channel's QR code decoded by
// zbarimg and its link imported back; the extras and fixed-position sections; out-of-range
// numbers refused at the field, and the preset's fields held; each save that reads the radio
// shows its progress; restart, shut down and the factory resets reach the radio once confirmed.
// Screenshots at 1200 and 700 px, light and dark.
//     node tests/e2e/settings.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { assert, coreCall, LONG, reviewShot, session, SHORT, SIM_LISTENING, startProgram, testPaths, themeShots } from './harness.mjs';

const NOT_FOUND = /^Command \S+ not found$/;

// Decrypts an age file with a passphrase typed on a terminal, as the age tool wants it.
const ageTty = join(dirname(fileURLToPath(import.meta.url)), '..', 'backup', 'age_tty.py');
// The save dialog's answers land beside the screenshots.
const exports = join(testPaths().shots, 'settings-exports');
mkdirSync(exports, { recursive: true });
await session('settings', { sim: ['--tcp', '0', '--nodes', '4', '--traffic', '0'], hostArgs: ['--dialog-dir', exports] }, async (s) => {
  const { page, check, shots, simPort } = s;
  page.on('dialog', (d) => d.accept());
  const rail = (name) => page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: new RegExp(`^${name}(, |$)`) }).first();
  const main = page.locator('main');
  const section = (label) => page.locator('nav[aria-label="Settings sections"]').getByRole('button', { name: label, exact: true });
  const row = (path) => page.locator(`[data-path="${path}"]`);
  const show = async (view, key) => {
    await rail(view).click();
    await page.waitForFunction((v) => document.querySelector('main')?.dataset.view === v, key);
  };
  const notFound = () =>
    page.evaluate((re) => Object.values(window.__answers).filter((a) => !a.ok && new RegExp(re).test(a.error)).map((a) => a.error), NOT_FOUND.source);
  const screenshots = (name) => themeShots(page, shots, name);

  await page.goto(s.url);
  await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });

  await check('without a radio the screen says so and leads to Radios', async () => {
    await show('Radio settings', 'radio');
    await main.getByText('No radio connected').waitFor();
    await main.getByRole('button', { name: 'Go to Radios' }).click();
    await page.getByTestId('radios-screen').waitFor();
  });

  await page.getByLabel('Network address').fill(`127.0.0.1:${simPort}`);
  await page.locator('form:has([aria-label="Network address"])').getByRole('button', { name: 'Connect', exact: true }).click();
  await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
  await check('on the fresh radio the hardened audit finds the public primary, and the wizard makes it private', async () => {
    await show('Safety audit', 'safety');
    await page.getByRole('radiogroup', { name: 'Safety profile' }).getByRole('radio', { name: 'Hardened' }).click();
    const primary = page.locator('[data-audit="primary-private"]');
    assert((await primary.getAttribute('data-status')) === 'fail', 'the public primary passes');
    const fix = page.getByTestId('audit-items').getByRole('button', { name: 'Fix', exact: true }).first();
    const id = await fix.evaluate((b) => b.closest('[data-audit]').dataset.audit);
    await fix.click();
    await page.locator(`[data-audit="${id}"]`).getByText('Queued').waitFor();
    await reviewShot(page, 'safety-1200-light');
    await main.getByRole('button', { name: 'Start setup' }).click();
    const wizard = page.getByTestId('setup-wizard');
    await wizard.getByRole('button', { name: 'Suggest generic names' }).click();
    const short = await wizard.getByLabel('Short name').inputValue();
    assert(/^[A-Z]{2}\d{2}$/.test(short), `short name ${short}`);
    // The footer (its right end) stays where it was from step to step, and a press on the backdrop (where a
    // shorter step's Next would have been, or anywhere outside) keeps the wizard and its answers.
    const footerAt = async () => {
      const b = await wizard.getByRole('button', { name: /^(Next|Review changes)$/ }).boundingBox();
      return `${Math.round(b.x + b.width)},${Math.round(b.y)}`;
    };
    const first = await footerAt();
    const card = await wizard.locator('.card').boundingBox();
    for (let i = 0; i < 3; i++) {
      await wizard.getByRole('button', { name: 'Next' }).click();
      assert((await footerAt()) === first, `step ${i + 2}: the footer moved from ${first} to ${await footerAt()}`);
      await page.mouse.click(card.x + card.width / 2, Math.min(card.y + card.height + 30, page.viewportSize().height - 5));
      await page.mouse.click(5, 5);
      assert(await wizard.isVisible(), `a press on the backdrop at step ${i + 2} closed the wizard`);
    }
    assert((await wizard.getByLabel('Short name').count()) === 0 && (await wizard.getByRole('button', { name: 'Back' }).count()) === 1, 'the wizard is not on its last step');
    await reviewShot(page, 'setup-wizard-privacy-1200');
    assert(await wizard.getByRole('radio', { name: /Hardened/ }).isChecked(), 'the wizard did not take the screen profile');
    await wizard.getByRole('button', { name: 'Review changes' }).click();
    const dialog = page.getByTestId('review-dialog');
    await dialog.waitFor();
    const rows = await dialog.locator('tbody tr').allTextContents();
    assert(rows.some((r) => r.includes('User › Long name')) && rows.some((r) => r.includes('new channel, random key')), `review rows: ${rows.join(' | ')}`);
    // No word of a value breaks across lines, and the two buttons keep one line.
    const look = await dialog.evaluate((d) => {
      const broken = [];
      for (const td of d.querySelectorAll('tbody td')) {
        const walk = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
        for (let t = walk.nextNode(); t; t = walk.nextNode()) {
          for (const m of t.textContent.matchAll(/\S+/g)) {
            const r = document.createRange();
            r.setStart(t, m.index);
            r.setEnd(t, m.index + m[0].length);
            if (new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size > 1) broken.push(m[0]);
          }
        }
      }
      const tops = [...d.querySelectorAll('[data-testid=review-buttons] button')].map((b) => Math.round(b.getBoundingClientRect().top));
      return { broken, tops };
    });
    assert(look.broken.length === 0 && new Set(look.tops).size === 1, `words broken ${look.broken}, button tops ${look.tops}`);
    await dialog.getByRole('button', { name: /^Apply \d+ changes?$/ }).click();
    await dialog.getByText(/^Saved \d+ changes?\./).waitFor({ timeout: SHORT });
    await dialog.getByRole('button', { name: 'Close' }).last().click();
    await page.waitForFunction(() => document.querySelector('[data-audit="primary-private"]')?.dataset.status === 'ok', null, { timeout: SHORT });
  });

  await show('Radio settings', 'radio');

  let newKey = '';
  await check('a setting and a channel queue as changes; the review shows their command lines with the key masked', async () => {
    await section('LoRa').click();
    await row('lora.hop_limit').getByRole('spinbutton').fill('5');
    await row('lora.hop_limit').getByRole('spinbutton').press('Tab');
    assert((await row('lora.hop_limit').getAttribute('class')).includes('queued'), 'the hop limit row is not marked');
    await section('Channels').click();
    const slot0 = page.locator('[data-slot="0"]');
    await slot0.locator('button[aria-expanded]').click();
    await slot0.getByRole('textbox').first().fill('Ops');
    await slot0.getByRole('textbox').first().press('Tab');
    await slot0.getByRole('button', { name: 'New random key' }).click();
    await slot0.getByRole('button', { name: 'Show' }).click();
    newKey = await slot0.getByLabel('Encryption key').inputValue();
    assert(/^[A-Za-z0-9+/]{43}=$/.test(newKey), `new key ${newKey}`);
    const bar = page.getByTestId('review-bar');
    assert((await bar.textContent()).includes('2 changes for'), `bar reads ${await bar.textContent()}`);
    await bar.getByRole('button', { name: 'Review & apply' }).click();
    const dialog = page.getByTestId('review-dialog');
    await dialog.waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid=review-cli]')?.textContent.includes('meshtastic'), null, { timeout: SHORT });
    const cli = await page.getByTestId('review-cli').textContent();
    assert(cli.includes('--set lora.hop_limit 5'), `cli: ${cli}`);
    assert(cli.includes('Ops'), `cli lacks the channel name: ${cli}`);
    assert(!cli.includes(newKey) && cli.includes('<hidden>'), `the key is not masked: ${cli}`);
    assert((await dialog.getByRole('button', { name: 'Apply 2 changes' }).count()) === 1, 'apply button label');
  });

  await check('applying sends the admin messages, and the screen shows the new values after the radio reconnects', async () => {
    const dialog = page.getByTestId('review-dialog');
    await dialog.getByRole('button', { name: 'Apply 2 changes' }).click();
    await dialog.getByText('Saved 2 changes. The radio may restart to apply them; Vantrel reconnects by itself.').waitFor({ timeout: SHORT });
    await dialog.getByRole('button', { name: 'Close' }).last().click();
    const out = s.sim.output();
    assert(/radiosim: admin setConfig/.test(out) && /radiosim: admin setChannel/.test(out), `radiosim got: ${out.split('\n').filter((l) => l.includes('admin')).join(' | ')}`);
    await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
    await page.locator('[data-slot="0"]').getByText('Ops', { exact: true }).waitFor({ timeout: SHORT });
    await section('LoRa').click();
    await page.waitForFunction(() => document.querySelector('[data-path="lora.hop_limit"] input')?.value === '5', null, { timeout: SHORT });
    assert((await page.getByTestId('review-bar').count()) === 0, 'the queue is not empty');
  });

  await check('out-of-range numbers are refused at the field with the allowed range, and nothing is queued', async () => {
    const refuse = async (sectionLabel, path, text, problem) => {
      await section(sectionLabel).click();
      const input = row(path).locator('input').first();
      if (!(await row(path).count()) || !(await input.isVisible())) await main.getByRole('button', { name: /advanced or outdated setting/ }).click();
      await input.fill(text);
      await input.press('Tab');
      const shown = await row(path).getByTestId('setting-problem').textContent({ timeout: SHORT });
      assert(shown.includes(problem), `${path} ${text}: ${shown}`);
      assert(!(await row(path).getAttribute('class')).includes('queued'), `${path} is queued`);
    };
    await refuse('LoRa', 'lora.hop_limit', '9', 'Hop limit must be a whole number from 0 to 7.');
    await refuse('LoRa', 'lora.hop_limit', '-3', 'Hop limit must be a whole number from 0 to 7.');
    await refuse('Position', 'position.position_broadcast_secs', '-1', 'Position interval must be a whole number from 0 to 4294967295.');
    await refuse('LoRa', 'lora.ignore_incoming', '12, -2', 'Each of Ignored nodes must be a whole number from 0 to 4294967295.');
    await refuse('Ambient lighting', 'ambient_lighting.red', '256', 'Red must be a whole number from 0 to 255.');
    assert((await page.getByTestId('review-bar').count()) === 0, 'a refused value reached the queue');
    await section('LoRa').click();
    await row('lora.hop_limit').getByRole('spinbutton').fill('4');
    await row('lora.hop_limit').getByRole('spinbutton').press('Tab');
    assert((await row('lora.hop_limit').getByTestId('setting-problem').count()) === 0, 'the problem stays after a good value');
    assert((await row('lora.hop_limit').getAttribute('class')).includes('queued'), 'a good value is not queued');
    await page.getByTestId('review-bar').getByRole('button', { name: 'Discard' }).click();
  });

  await check('with "Use preset" on, bandwidth, spreading factor and coding rate are held with a line saying why', async () => {
    await section('LoRa').click();
    const preset = row('lora.use_preset').getByRole('switch');
    if (!(await preset.isChecked())) await preset.click();
    for (const p of ['lora.bandwidth', 'lora.spread_factor', 'lora.coding_rate']) {
      assert(await row(p).getByRole('spinbutton').isDisabled(), `${p} is editable under a preset`);
      assert((await row(p).getByTestId('setting-lock').textContent()).includes('Use preset'), `${p} has no reason`);
    }
    if ((await page.getByTestId('review-bar').count()) > 0) await page.getByTestId('review-bar').getByRole('button', { name: 'Discard' }).click();
    if (!(await preset.isChecked())) {
      assert(!(await row('lora.bandwidth').getByRole('spinbutton').isDisabled()), 'bandwidth held without a preset');
    }
  });

  await check('search finds a setting by a keyword and opens it highlighted', async () => {
    await page.getByLabel('Search settings').fill('ttl');
    await page.getByTestId('settings-search').getByRole('button', { name: /Hop limit/ }).click();
    await row('lora.hop_limit').waitFor();
    assert((await row('lora.hop_limit').getAttribute('class')).includes('highlight'), 'not highlighted');
    await page.getByLabel('Search settings').fill('zzzz');
    await main.getByText('Nothing matches.', { exact: false }).waitFor();
    await page.getByLabel('Search settings').fill('   ');
    await section('User').waitFor();
  });

  await check('a channel QR code decodes to its link, and the link reads back as the channel', async () => {
    await section('Channels').click();
    await page.locator('[data-slot="0"]').getByRole('button', { name: 'Share by QR code' }).click();
    const qr = page.getByTestId('share-qr');
    await qr.waitFor();
    const shot = join(shots, 'settings-qr.png');
    await qr.screenshot({ path: shot });
    const url = execFileSync('zbarimg', ['--quiet', '--raw', shot], { encoding: 'utf8' }).trim();
    assert(url.includes('/e/#'), `decoded ${url}`);
    await page.getByTestId('share-dialog').getByRole('button', { name: 'Close' }).click();
    await page.getByLabel('Channel link').fill(url);
    await main.getByRole('button', { name: 'Read' }).click();
    const summary = await page.getByTestId('link-summary').textContent();
    assert(summary.startsWith('This link has 1 channel: Ops'), `summary: ${summary}`);
    await main.getByRole('button', { name: 'Replace all my channels' }).click();
    const bar = await page.getByTestId('review-bar').textContent();
    assert(/[1-9]\d* changes? for/.test(bar), `replacing queued nothing: ${bar}`);
    await page.getByTestId('review-bar').getByRole('button', { name: 'Discard' }).click();
  });

  await check('the extras read from the radio and a canned message queues', async () => {
    await section('Messages & ringtone').click();
    await main.getByRole('heading', { name: 'Canned messages' }).waitFor({ timeout: SHORT });
    await main.getByPlaceholder('New message, e.g. “Safe, at the meeting point”').fill('On my way | soon');
    await main.getByRole('button', { name: 'Add' }).click();
    assert((await main.getByRole('textbox', { name: /^Message/ }).last().inputValue()) === 'On my way / soon', 'the bar is not replaced');
    await page.getByTestId('review-bar').getByRole('button', { name: 'Discard' }).click();
  });

  await check('a fixed position out of range cannot be set', async () => {
    await section('Fixed position').click();
    await main.getByLabel('Latitude').fill('91');
    await main.getByLabel('Longitude').fill('10');
    assert(await main.getByRole('button', { name: 'Set fixed position' }).isDisabled(), 'latitude 91 accepted');
    await main.getByLabel('Latitude').fill('45');
    assert(!(await main.getByRole('button', { name: 'Set fixed position' }).isDisabled()), 'a good position refused');
  });

  await section('LoRa').click();
  await screenshots('settings');

  await check("a remote node's settings are read over the mesh with their progress, and a change it acknowledged shows at once", async () => {
    const changing = page.getByLabel('Changing');
    const labels = await changing.locator('optgroup option').allTextContents();
    const names = labels.map((l) => l.replace(/ · ![0-9a-f]{8}$/, ''));
    assert(labels.every((l) => / · ![0-9a-f]{8}$|^![0-9a-f]{8}$/.test(l)), `picker entries without their id: ${labels.join(' | ')}`);
    assert(names.join('\n') === [...names].sort((a, b) => a.localeCompare(b, undefined, { sensitivity: 'base' })).join('\n'), `picker not sorted: ${names.join(' | ')}`);
    const remote = await changing.locator('optgroup option').first().getAttribute('value');
    assert(remote, 'no remote candidate');
    // The progress shows while the read runs, which may end before a look for it: an observer
    // notes that it showed.
    await page.evaluate(() => {
      window.__sawReading = false;
      const seen = () => (window.__sawReading ||= !!document.querySelector('[data-testid=remote-reading]'));
      window.__readingWatch = new MutationObserver(seen);
      window.__readingWatch.observe(document.body, { childList: true, subtree: true });
    });
    await changing.selectOption(remote);
    try {
      await page.getByTestId('remote-banner').waitFor({ timeout: SHORT });
      assert(await page.evaluate(() => (window.__readingWatch.disconnect(), window.__sawReading)), 'no progress while the settings were read');
      await reviewShot(page, 'settings-remote-1200-light');
      // A change the node acknowledged shows as its value at once, without reading the node again.
      await section('LoRa').click();
      const hop = row('lora.hop_limit').getByRole('spinbutton');
      const next = (await hop.inputValue()) === '2' ? '3' : '2';
      await hop.fill(next);
      await hop.press('Tab');
      await page.getByTestId('review-bar').getByRole('button', { name: 'Review & apply' }).click();
      const dialog = page.getByTestId('review-dialog');
      await dialog.getByRole('button', { name: 'Apply 1 change' }).click();
      await dialog.getByText('Sent 1 change to the remote node, and it acknowledged it.').waitFor({ timeout: SHORT });
      await dialog.getByRole('button', { name: 'Close' }).last().click();
      await page.waitForFunction((v) => document.querySelector('[data-path="lora.hop_limit"] input')?.value === v, next, { timeout: SHORT });
    } finally {
      // Back to the own radio whatever happened, so the checks after this one aren't about the remote.
      await changing.selectOption('');
    }
    await section('LoRa').waitFor();
  });

  await check('each save that reads the radio says what it waits for with its buttons held, and ends with where it saved', async () => {
    await section('Backup & restore').click();
    for (const [name, path] of [
      ['Export config file…', join(exports, 'meshtastic-config.yaml')],
      ['Back up now', null],
    ]) {
      // Everything the progress line said while it showed, and whether the buttons stayed
      // unavailable (marked so, still holding the focus).
      await page.evaluate(() => {
        window.__progress = [];
        const box = document.querySelector('[data-section=backup]');
        window.__watch = new MutationObserver(() => {
          const line = box.querySelector('[data-testid=backup-progress]');
          if (!line) return;
          const held = [...box.querySelectorAll('button')].filter((b) => /^(Back up now|Export)/.test(b.textContent.trim())).every((b) => b.disabled || b.getAttribute('aria-disabled') === 'true');
          window.__progress.push({ text: line.textContent.trim(), held });
        });
        window.__watch.observe(box, { childList: true, subtree: true, attributes: true, characterData: true });
      });
      await main.getByRole('button', { name, exact: true }).click();
      await page.waitForFunction(() => /^Saved to \//.test(document.querySelector('[data-testid=backup-result]')?.textContent.trim() ?? ''), null, { timeout: SHORT });
      const seen = await page.evaluate(() => (window.__watch.disconnect(), window.__progress));
      assert(seen.length > 0 && seen.every((p) => p.held && /Reading the radio's settings/.test(p.text)), `${name}: progress seen ${JSON.stringify(seen)}`);
      assert((await page.getByTestId('backup-progress').count()) === 0, `${name}: the progress line stays after the save`);
      const said = (await page.getByTestId('backup-result').textContent()).trim();
      const file = said.slice('Saved to '.length);
      assert((path === null || file === path) && existsSync(file), `${name}: ${said}`);
    }
  });

  await check('a backup is taken and listed, exported plain and with a passphrase (age reads it back), and restored into the radio', async () => {
    await section('Backup & restore').click();
    await main.getByRole('button', { name: 'Back up now' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=backup-result]')?.textContent.includes('Saved to'), null, { timeout: SHORT });
    const list = page.getByTestId('backup-list');
    await list.waitFor();
    const own = await page.getByTestId('radio-name').textContent();
    assert((await list.textContent()).includes(own), `the backups are not listed by the radio's name ${own}: ${await list.textContent()}`);
    await main.getByRole('button', { name: 'Export config file…' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=backup-result]')?.textContent.includes('Saved to'), null, { timeout: SHORT });
    // Passphrases that differ hold the buttons and say why.
    await main.getByLabel('Passphrase (optional)').fill('correct horse');
    await main.getByLabel('Repeat passphrase').fill('correct hose');
    await main.getByTestId('passphrase-mismatch').getByText("The passphrases don't match.").waitFor({ timeout: SHORT });
    // Said in a status region, which was there before the sentence came.
    assert((await main.getByRole('status').filter({ hasText: "The passphrases don't match." }).count()) === 1, 'the mismatch is in no live region');
    assert(await main.getByRole('button', { name: 'Back up now' }).isDisabled(), 'Back up now is enabled with passphrases that differ');
    await main.getByLabel('Repeat passphrase').fill('correct horse');
    assert((await main.getByTestId('passphrase-mismatch').count()) === 0, 'the mismatch line stays once they match');
    await main.getByRole('button', { name: 'Export config file…' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=backup-result]')?.textContent.includes('.age'), null, { timeout: SHORT });
    const plain = join(exports, 'meshtastic-config.yaml');
    const opened = join(exports, 'opened.yaml');
    execFileSync('python3', [ageTty, 'correct horse', 'age', '-d', '-o', opened, `${plain}.age`]);
    assert(readFileSync(opened, 'utf8') === readFileSync(plain, 'utf8'), 'age gives other YAML than the plain export');
    assert(readFileSync(plain, 'utf8').includes('lora'), 'the export lacks the LoRa settings');

    // Changes after the backup, which restoring takes back.
    await section('User').click();
    const longName = main.getByLabel('Long name', { exact: true });
    const backedUpName = await longName.inputValue();
    await longName.fill('Renamed after the backup');
    await longName.press('Tab');
    await section('LoRa').click();
    await row('lora.hop_limit').getByRole('spinbutton').fill('6');
    await row('lora.hop_limit').getByRole('spinbutton').press('Tab');
    await page.getByTestId('review-bar').getByRole('button', { name: 'Review & apply' }).click();
    let dialog = page.getByTestId('review-dialog');
    await dialog.getByRole('button', { name: 'Apply 2 changes' }).click();
    await dialog.getByText('Saved 2 changes.', { exact: false }).waitFor({ timeout: SHORT });
    await dialog.getByRole('button', { name: 'Close' }).last().click();
    await page.waitForFunction(() => document.querySelector('[data-path="lora.hop_limit"] input')?.value === '6', null, { timeout: SHORT });

    await section('Backup & restore').click();
    await page.getByTestId('backup-list').getByRole('button', { name: 'Restore…' }).first().click();
    const preview = page.getByTestId('backup-preview');
    await preview.getByText(/^Restoring it changes/).waitFor({ timeout: SHORT });
    assert(!/[A-Za-z0-9+/]{43}=/.test(await preview.textContent()), 'the preview shows a key');
    await preview.getByRole('button', { name: /^Review \d+ changes?…$/ }).click();
    dialog = page.getByTestId('review-dialog');
    // The name's row shows the radio's name now beside the backed-up one, as every review does.
    const nameRow = await dialog.locator('tbody tr').filter({ hasText: 'User › long name' }).locator('td').allTextContents();
    assert(nameRow[1] === 'Renamed after the backup' && nameRow[3] === backedUpName, `the name's row: ${nameRow.join(' | ')}`);
    // The LoRa section comes back whole, but the review shows the one field in it that differs.
    const loraRows = await dialog.locator('tbody tr').filter({ hasText: 'LoRa ›' }).evaluateAll((rs) => rs.map((r) => [...r.querySelectorAll('td')].map((d) => d.textContent.trim())));
    assert(loraRows.length === 1 && loraRows[0][0] === 'LoRa › Hop limit' && loraRows[0][1] === '6' && loraRows[0][3] === '5', `the LoRa rows: ${JSON.stringify(loraRows)}`);
    // Each row's Undo is named by what it takes back.
    const undos = await dialog.getByRole('button', { name: /^Undo / }).evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
    assert(undos.length >= 2 && new Set(undos).size === undos.length, `the Undo buttons: ${undos.join(' | ')}`);
    await reviewShot(page, 'settings-restore-review-1200');
    await dialog.getByRole('button', { name: /^Apply \d+ changes?$/ }).click();
    await dialog.getByText(/^Saved \d+ changes?\./).waitFor({ timeout: SHORT });
    await dialog.getByRole('button', { name: 'Close' }).last().click();
    await section('LoRa').click();
    await page.waitForFunction(() => document.querySelector('[data-path="lora.hop_limit"] input')?.value === '5', null, { timeout: SHORT });

    await section('Backup & restore').click();
    // The section asks for the list again when it is shown: count once it has come.
    await list.getByRole('button', { name: /^Delete the backup / }).first().waitFor({ timeout: SHORT });
    const before = await list.getByRole('button', { name: /^Delete the backup / }).count();
    await list.getByRole('button', { name: /^Delete the backup / }).first().click();
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid=backup-list] [aria-label^="Delete the backup "]').length === n - 1, before);
  });

  await check('device actions run, and a dangerous one asks first', async () => {
    await section('Actions').click();
    await page.locator('[data-action=setTime]').getByRole('button', { name: 'Set clock' }).click();
    await main.getByText('Set clock: sent.').waitFor({ timeout: SHORT });
    await page.locator('[data-action=resetNodeDb]').getByRole('button', { name: 'Forget other nodes' }).click();
    await main.getByText("Clear this radio's node list?").waitFor();
    await main.getByRole('button', { name: 'Cancel' }).click();
    await main.getByRole('button', { name: 'Copy support info' }).click();
    await main.getByText('Support info copied.', { exact: false }).waitFor({ timeout: SHORT });
    const line = await page.locator('[data-action=reboot] .font-mono').textContent();
    assert(line === 'meshtastic --reboot', `reboot line ${line}`);
  });

  await check('restart, shut down and the factory resets reach the radio, the asking ones only once confirmed', async () => {
    await section('Actions').click();
    const admins = (key) => s.sim.output().split('\n').filter((l) => l.startsWith(`radiosim: admin ${key} `));
    const reached = async (key, n) => {
      await s.sim.waitOutput(() => admins(key).length >= n, `admin ${key}`).catch(() => {});
      return admins(key).length;
    };
    // [action, button, confirmation button or null, admin message with its value]
    for (const [id, label, yes, key] of [
      ['reboot', 'Restart', null, 'rebootSeconds 5'],
      ['shutdown', 'Shut down', 'Yes, shut down', 'shutdownSeconds 5'],
      ['factoryResetConfig', 'Reset settings', 'Yes, reset settings', 'factoryResetConfig 1'],
      ['factoryResetDevice', 'Full factory reset', 'Yes, full factory reset', 'factoryResetDevice 1'],
    ]) {
      await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
      const row = page.locator(`[data-action=${id}]`);
      if (yes) {
        await row.getByRole('button', { name: label, exact: true }).click();
        await row.getByRole('alertdialog').getByRole('button', { name: 'Cancel' }).click();
        assert((await row.getByRole('alertdialog').count()) === 0 && admins(key).length === 0, `${label}: cancelling still sent ${admins(key)}`);
      }
      await row.getByRole('button', { name: label, exact: true }).click();
      if (yes) await row.getByRole('alertdialog').getByRole('button', { name: yes }).click();
      await main.getByText(`${label}: sent.`).waitFor({ timeout: SHORT });
      assert((await reached(key, 1)) === 1, `${label}: radiosim got ${admins(key).length} of admin ${key}; admin lines: ${s.sim.output().split('\n').filter((l) => l.includes('admin')).slice(-4).join(' | ')}`);
    }
  });

  await check('a backup of a radio that leaves the canned messages and ringtone unanswered says so', async () => {
    const deaf = await startProgram(s.radiosim, ['--tcp', '0', '--nodes', '1', '--traffic', '0', '--name', 'Deaf Radio', '--no-extras'], SIM_LISTENING);
    s.children.push(deaf.child);
    const connected = await coreCall(page, 'connect', { target: { kind: 'tcp', host: '127.0.0.1', port: Number(deaf.match[1]) } });
    assert(connected.ok, `connect: ${connected.error}`);
    await page.waitForFunction(() => document.querySelector('[data-testid=radio-name]')?.textContent === 'Deaf Radio' && document.querySelector('.radio-pill.on'), null, { timeout: SHORT });
    await section('Backup & restore').click();
    await main.getByRole('button', { name: 'Back up now' }).click();
    // The two requests wait 8 s each.
    await page.waitForFunction(() => /^Saved to \//.test(document.querySelector('[data-testid=backup-result]')?.textContent.trim() ?? ''), null, { timeout: LONG });
    const said = (await page.getByTestId('backup-result').textContent()).trim();
    assert(said.endsWith(".yaml. The radio didn't send its canned messages and its ringtone when asked, so the backup leaves them out."), said);
  });

  await check('no control answered with a missing command', async () => {
    assert((await notFound()).length === 0, `missing: ${await notFound()}`);
  });
});
