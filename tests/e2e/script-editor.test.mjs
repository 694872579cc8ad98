// The script editor and the reference panel in Chromium, on a page of their own (built here from
// tests/e2e/script-editor/): typing with colours and suggestions, the keys of the list, Enter's
// indent, flagged lines, and every tab of the panel inserting at the cursor. Screenshots light
// and dark.
//     node tests/e2e/script-editor.test.mjs [path/to/vantrel-devhost]
import { createReadStream, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { assert, checks, launchBrowser, reviewShot, SHORT, takingShots, testPaths } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = resolve(here, '..', '..', 'ui');
const need = createRequire(join(ui, 'package.json'));
const load = (name) => import(pathToFileURL(need.resolve(name)).href);
const { build } = await load('vite');
const { svelte } = await load('@sveltejs/vite-plugin-svelte');
const tailwindcss = (await load('@tailwindcss/vite')).default;

const { shots } = testPaths();
const work = mkdtempSync(join(tmpdir(), 'vantrel-e2e-script-editor-'));
const out = join(work, 'dist');
// Svelte is looked up from the page's folder, whoever imports it (the plugin's dedupe would look
// from the harness's); Tailwind looks for the classes from the working folder.
const fromUi = {
  name: 'svelte-from-ui',
  enforce: 'pre',
  resolveId(id) {
    if (id !== 'svelte' && !id.startsWith('svelte/')) return null;
    const pkg = need.resolve('svelte/package.json');
    const entry = need('svelte/package.json').exports[`.${id.slice('svelte'.length)}`];
    return entry && join(dirname(pkg), typeof entry === 'string' ? entry : (entry.browser ?? entry.default));
  },
};
await build({
  root: join(here, 'script-editor'),
  configFile: false,
  logLevel: 'warn',
  plugins: [fromUi, tailwindcss(), svelte()],
  build: { outDir: out, emptyOutDir: true },
});
const index = join(out, 'index.html');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };
const server = createServer((req, res) => {
  const path = req.url === '/' ? index : join(out, decodeURIComponent(new URL(req.url, 'http://x').pathname));
  if (req.url === '/favicon.ico') return res.writeHead(204).end();
  if (!path.startsWith(out) || !existsSync(path)) return res.writeHead(404).end();
  res.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' });
  createReadStream(path).pipe(res);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/`;

const { check, report } = checks();
const browser = await launchBrowser(join(work, 'chromium'));
const errors = [];
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(SHORT);
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  await page.setViewportSize({ width: 1200, height: 700 });
  await page.goto(url);
  const editor = page.getByRole('textbox', { name: 'Script' });
  await editor.waitFor({ timeout: SHORT });
  const list = page.getByRole('listbox', { name: 'Suggestions' });
  const options = list.getByRole('option');
  const text = () => page.evaluate(() => [...document.querySelectorAll('.cm-line')].map((l) => l.textContent).join('\n'));
  const selected = () => list.locator('[aria-selected=true]').innerText();
  const classOf = (word) =>
    page.evaluate((w) => [...document.querySelectorAll('.cm-line span')].find((s) => s.textContent === w)?.className ?? '', word);

  await check('typing "when " offers the events, Down wraps, Enter inserts between the quotes', async () => {
    await editor.click();
    await page.keyboard.type('when ');
    await list.waitFor();
    assert((await options.count()) === 10, `${await options.count()} events`);
    assert((await page.getByText('↑↓ to choose · Enter or Tab to insert · Esc to close · Ctrl+Space to ask').count()) === 1, 'no footer');
    await page.keyboard.press('ArrowUp');
    assert((await selected()).startsWith('disconnected'), `up from the first gives ${await selected()}`);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert((await selected()).startsWith('message contains'), `chose ${await selected()}`);
    const chosen = await list.locator('[aria-selected=true]').getAttribute('id');
    assert((await editor.getAttribute('aria-activedescendant')) === chosen, 'the field does not point at the chosen item');
    await page.keyboard.press('Enter');
    await page.keyboard.type('status');
    assert((await text()) === 'when message contains "status"', `text: ${await text()}`);
    assert((await list.count()) === 0, 'the list stays open inside the quotes');
  });

  await check('Enter indents under when, Tab completes an option and colours follow the words', async () => {
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.keyboard.type('meshtastic --sendt');
    await list.waitFor();
    await page.keyboard.press('Tab');
    await page.keyboard.type('"Hi {sen');
    await list.waitFor();
    assert((await options.count()) === 2, 'fill-ins for {sen');
    await options.nth(1).dispatchEvent('mousedown');
    await page.keyboard.type('" --reboot --ch x');
    const lines = (await text()).split('\n');
    assert(lines[1] === '  meshtastic --sendtext "Hi {sender_id}" --reboot --ch x', `line 2: ${lines[1]}`);
    assert((await classOf('when')).includes('cm-t-kw'), 'when is not a keyword');
    assert((await classOf('--reboot')).includes('cm-t-optDanger'), '--reboot is not red');
    assert((await classOf('--ch')).includes('cm-t-optBad'), '--ch is not flagged');
    assert((await classOf('{sender_id}')).includes('cm-t-var'), 'the fill-in is not marked');
    await page.keyboard.press('Escape');
    assert((await list.count()) === 0, 'Escape leaves the list open');
  });

  await check('Ctrl+Space asks, a click in the text closes, and the setting choices follow --set', async () => {
    await page.keyboard.press('Enter');
    await page.keyboard.press('Control+Space');
    await list.waitFor();
    await editor.click({ position: { x: 5, y: 5 } });
    assert((await list.count()) === 0, 'the click leaves the list open');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('--set lora.region ');
    await list.waitFor();
    assert((await list.innerText()).includes('EU_868'), 'no region choices');
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => window.harness.setTheme(t), theme);
      await reviewShot(page, 'script-editor-list', `-${theme}`);
    }
    await page.evaluate(() => window.harness.setTheme('light'));
    await page.keyboard.press('Escape');
  });

  await check('Enter on a word that is already complete starts a new line', async () => {
    await page.evaluate(() => window.harness.show(''));
    await editor.click();
    await page.keyboard.type('when message');
    await list.waitFor();
    await page.keyboard.press('Enter');
    await page.keyboard.type('log hi');
    assert((await text()) === 'when message\n  log hi', `text: ${JSON.stringify(await text())}`);
  });

  await check('another text from outside replaces the text, without an input and beyond the reach of undo', async () => {
    const inputs = await page.evaluate(() => window.harness.state.inputs);
    assert((await page.evaluate(() => window.harness.shown.value)) === 'when message\n  log hi', 'the text is not bound');
    await page.evaluate(() => window.harness.show('# another script'));
    await page.getByText('# another script').waitFor();
    await editor.click();
    await page.keyboard.press('Control+z');
    assert((await text()) === '# another script', `undo gave ${JSON.stringify(await text())}`);
    assert((await page.evaluate(() => window.harness.state.inputs)) === inputs, 'the new text counted as input');
  });

  await check('a flagged line shows its dot and its text under the line', async () => {
    await page.evaluate(() => window.harness.show('meshtastic --info\nwhen message on\n  log hi\n', [{ line: 2, text: 'Line 2: "when message on" needs a channel' + ': a name in quotes, or a number'.repeat(6) }]));
    await page.locator('.cm-mark-text').waitFor();
    assert((await page.locator('.cm-mark-text').innerText()).startsWith('Line 2: "when message on" needs a channel: a name'), 'mark text');
    const wide = await page.evaluate(() => document.querySelector('.cm-scroller').scrollWidth > document.querySelector('.cm-scroller').clientWidth);
    assert(!wide, 'the long mark widens the lines');
    assert((await page.locator('.cm-mark-dot[title^="Line 2"]').count()) === 1, 'no dot in the gutter');
    assert((await page.locator('[data-mark-line]').evaluateAll((es) => es.map((e) => e.dataset.markLine))).join() === '2', 'data-mark-line');
    assert((await page.locator('.cm-line.cm-marked').innerText()) === 'when message on', 'wrong line flagged');
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => window.harness.setTheme(t), theme);
      await reviewShot(page, 'script-editor-marks', `-${theme}`);
    }
    await page.evaluate(() => window.harness.setTheme('light'));
  });

  await check('the panel inserts from every tab at the cursor, and its search narrows the rows', async () => {
    await page.evaluate(() => window.harness.show(''));
    const panel = page.getByRole('complementary', { name: 'What you can write' });
    const search = panel.getByLabel('Search the reference');
    await editor.click();
    await panel.getByRole('button', { name: /^every <interval>/ }).click();
    await panel.getByRole('tab', { name: 'Commands' }).click();
    await search.fill('seriallog');
    assert(await panel.getByRole('button', { name: /--seriallog/ }).isDisabled(), 'a not-yet option can be clicked');
    await search.fill('Remote Hardware');
    assert((await panel.locator('h3').allInnerTexts()).join() === 'REMOTE HARDWARE', 'group search');
    assert((await panel.getByRole('button').filter({ hasText: '--gpio' }).count()) === 3, 'not every option of the group');
    await search.fill('');
    await reviewShot(page, 'script-editor-commands-light');
    await search.fill('zzzz');
    await panel.getByText('Nothing matches.').waitFor();
    await search.fill('restart the radio');
    await panel.getByRole('button', { name: /^--reboot Restart/ }).click();
    await panel.getByRole('tab', { name: 'Settings' }).click();
    await search.fill('hop');
    await panel.getByRole('button', { name: /^lora\.hop_limit/ }).click();
    await page.keyboard.type('4');
    await panel.getByRole('tab', { name: 'Fill-ins' }).click();
    await search.fill('');
    await panel.getByRole('button', { name: /^\{time\}/ }).click();
    await panel.getByRole('tab', { name: 'Words' }).click();
    await search.fill('tuesday');
    assert((await panel.getByText('After every').count()) === 0, 'the weekdays are listed after every');
    await search.fill('');
    await reviewShot(page, 'script-editor-panel-light');
    await page.evaluate(() => window.harness.setTheme('dark'));
    await reviewShot(page, 'script-editor-panel-dark');
    await page.evaluate(() => window.harness.setTheme('light'));
    const t = await text();
    assert(t === 'every day at 20:00 meshtastic --reboot meshtastic --set lora.hop_limit 4 {time}', `text: ${t}`);
    await panel.getByRole('button', { name: 'Close' }).click();
    assert((await page.evaluate(() => window.harness.state.closed)) >= 1, 'close did nothing');
  });

  await check('Escape closes the panel', async () => {
    await page.evaluate(() => window.harness.panel());
    const closed = await page.evaluate(() => window.harness.state.closed);
    await page.getByRole('tab', { name: 'Words' }).click();
    await page.keyboard.press('Escape');
    assert((await page.evaluate(() => window.harness.state.closed)) === closed + 1, 'Escape left it open');
  });

  await check('no page error', async () => assert(errors.length === 0, errors.join(' | ')));
} catch (e) {
  await check('browser session', async () => {
    throw new Error(`${e.message}${errors.length ? `\n     page errors: ${errors.join(' | ')}` : ''}`);
  });
} finally {
  await browser.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
}
report(takingShots ? `; screenshots in ${shots}` : '');
