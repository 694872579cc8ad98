// The Survey, Stats and Logs screens against the real core and a simulated radio with traffic:
// a wardrive recorded and exported (the CSV read back), renamed and deleted; the stats show the
// traffic's ports, a node's channel use and airtime; the live log, the logbook with a saved
// chunk opened and deleted; the packet list with a raw packet sent and refused; the serial
// monitor watching a pty of this test (lines both ways); the lab tools' command lines.
// Screenshots of every screen and tab are kept under the build folder.
//     node tests/e2e/labs.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { assert, coreCall, reviewShot, session, setTheme, SHORT, startProgram, stopPrograms, takingShots, testPaths, waitUntil } from './harness.mjs';

const NOT_FOUND = /^Command \S+ not found$/;
// A pty whose other end this test holds: it prints the pty's name, writes each line of its
// standard input to it (ending in CR LF), and prints "got <text>" for what the program writes;
// the line HANGUP closes its end, as an unplugged device would.
const PTY_HELPER = `
import os, pty, sys, threading, tty
m, s = pty.openpty()
tty.setraw(s)
print(os.ttyname(s), flush=True)
def reader():
    while True:
        try:
            d = os.read(m, 1024)
        except OSError:
            return
        if not d:
            return
        print('got ' + d.decode(errors='replace').replace('\\r', '<CR>').replace('\\n', '<LF>'), flush=True)
threading.Thread(target=reader, daemon=True).start()
for line in sys.stdin:
    if line == 'HANGUP\\n':
        os.close(m)
        os.close(s)
        break
    os.write(m, line.rstrip('\\n').encode() + b'\\r\\n')
`;

const exports = join(testPaths().shots, 'labs-exports');
rmSync(exports, { recursive: true, force: true });
mkdirSync(exports, { recursive: true });
const pty = await startProgram('/usr/bin/python3', ['-c', PTY_HELPER], /^(\/dev\/pts\/\d+)$/);
const ptyPath = pty.match[1];
process.on('exit', () => stopPrograms([pty.child]));
const waitFor = (what, fn, timeout) => waitUntil(fn, what, timeout);

await session(
  'labs',
  {
    sim: ['--tcp', '0', '--nodes', '4', '--traffic', '1'],
    hostArgs: ['--dialog-dir', exports, '--serial-port', ptyPath],
    viewport: { width: 1280, height: 820 },
  },
  async (s) => {
    const { page, check, shots, simPort } = s;
    page.on('dialog', (d) => d.accept());
    const rail = (name) => page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: new RegExp(`^${name}(, |$)`) }).first();
    const main = page.locator('main');
    const show = async (label, key) => {
      await rail(label).click();
      await page.waitForFunction((v) => document.querySelector('main')?.dataset.view === v, key);
    };
    const tab = (name) => page.getByRole('tab', { name, exact: true }).click();
    const shot = (name, variant = '') => reviewShot(page, `labs-${name}`, variant);
    // The same screen dark, and in a narrow window.
    const moreShots = async (name) => {
      if (!takingShots) return;
      await setTheme(page, 'dark');
      await shot(name, '-dark');
      await setTheme(page, 'light');
      await page.setViewportSize({ width: 600, height: 800 });
      await shot(name, '-narrow');
      await page.setViewportSize({ width: 1280, height: 820 });
    };
    // A command sent straight to the core, for what another screen would do (location sources).
    const core = async (cmd, args) => {
      const answer = await coreCall(page, cmd, args);
      if (!answer.ok) throw new Error(answer.error);
      return answer.value;
    };

    await page.goto(s.url);
    await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });
    await page.getByLabel('Network address').fill(`127.0.0.1:${simPort}`);
    await page.locator('form:has([aria-label="Network address"])').getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });

    await check('a recording with a source but no fix yet says it waits for a first position, and the route pane tells the truth about maps', async () => {
      await show('Survey', 'survey');
      const form = page.getByTestId('survey-form');
      await form.waitFor();
      await core('position_set', { source: 'computer', on: true, port: null, baud: null });
      await form.getByRole('radio', { name: /Range test/ }).click();
      await form.getByLabel('Name (optional)').fill('Waiting for a fix');
      await form.getByRole('button', { name: 'Start recording' }).click();
      const strip = page.getByTestId('recording-strip');
      await strip.waitFor({ timeout: SHORT });
      assert((await strip.textContent()).trim() === 'Recording, waiting for a first position.', `strip reads ${await strip.textContent()}`);
      // The rail marks the running survey.
      const railSurvey = page.locator('button[data-view="survey"]').first().locator('span.rounded-full');
      assert((await railSurvey.allTextContents()).join() === '1', `the Survey entry's badge reads ${await railSurvey.allTextContents()}`);
      await core('position_push', { fix: { source: 'computer', time: Date.now(), lat: 52.37, lon: 4.89, alt: null, accuracy: 12 } });
      await strip.getByText('Recording with location.').waitFor({ timeout: SHORT });
      const note = (await page.getByTestId('route-map').textContent()).trim();
      assert(note.startsWith('No map underneath: there is no offline map on this computer.'), `route pane reads ${note}`);
      await page.getByRole('button', { name: 'Stop recording' }).click();
      await strip.waitFor({ state: 'detached' });
      await railSurvey.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Delete survey' }).click();
      await page.locator('[data-survey]').first().waitFor({ state: 'detached' });
      await core('position_set', { source: 'computer', on: false, port: null, baud: null });
      await page.getByTestId('location-pill').waitFor({ state: 'detached', timeout: SHORT });
      await form.getByRole('radio', { name: /Wardriving/ }).click();
    });

    await check('a wardrive records live samples, exports CSV, GPX and KML (the CSV parses back), is renamed and deleted', async () => {
      await show('Survey', 'survey');
      const form = page.getByTestId('survey-form');
      await form.waitFor();
      const start = form.getByRole('button', { name: 'Start recording' });
      assert(await start.isDisabled(), 'a wardrive could start without a location source');
      await form.getByRole('radio', { name: /Range test/ }).click();
      await form.getByText('This radio sends the test packets').click();
      await form.getByText('Each one is a broadcast').waitFor();
      await form.getByRole('radio', { name: /Wardriving/ }).click();
      await core('position_set', { source: 'computer', on: true, port: null, baud: null });
      await core('position_push', { fix: { source: 'computer', time: Date.now(), lat: 52.3702, lon: 4.8952, alt: null, accuracy: 12 } });
      await page.waitForFunction(() => !document.querySelector('[data-testid=survey-form] .btn-primary')?.disabled, null, { timeout: SHORT });
      await shot('survey-form');
      // the core refuses a survey name over 100 characters: neither name field takes more
      await form.getByLabel('Name (optional)').fill('y'.repeat(150));
      assert((await form.getByLabel('Name (optional)').inputValue()).length === 100, 'the new survey name takes more than 100 characters');
      await form.getByLabel('Name (optional)').fill('Canal loop');
      await start.click();
      await page.getByTestId('recording-strip').waitFor({ timeout: SHORT });
      await waitFor('three samples', async () => Number(await page.getByTestId('figure-heard').textContent()) >= 3);
      const rows = await page.locator('[data-testid=sample-table] tbody tr').count();
      assert(rows >= 3, `the table shows ${rows} rows`);
      assert((await page.locator('[data-testid=route-plot] circle').count()) >= 3, 'the route plot draws no points');
      assert((await page.locator('[data-testid=signal-chart] svg').count()) === 1, 'no signal chart');
      await shot('survey-recording');
      await moreShots('survey-recording');
      await page.getByRole('button', { name: 'Stop recording' }).click();
      await page.getByTestId('recording-strip').waitFor({ state: 'detached' });
      const heard = Number(await page.getByTestId('figure-heard').textContent());
      for (const f of ['CSV', 'GPX', 'KML']) await page.getByRole('button', { name: f, exact: true }).click();
      await waitFor('three exports', () => ['csv', 'gpx', 'kml'].every((ext) => existsSync(join(exports, `Canal loop.${ext}`))));
      const csv = readFileSync(join(exports, 'Canal loop.csv'), 'utf8').trim().split(/\r?\n/);
      const head = csv[0].split(',');
      const body = csv.slice(1).map((l) => l.split(','));
      assert(body.length === heard, `the CSV holds ${body.length} rows for ${heard} samples`);
      const lat = head.findIndex((h) => /lat/i.test(h));
      assert(lat >= 0 && body.every((r) => Math.abs(Number(r[lat]) - 52.3702) < 1e-6), `latitudes in ${csv.join(' | ')}`);
      assert(readFileSync(join(exports, 'Canal loop.gpx'), 'utf8').includes('<gpx'), 'the GPX file is no GPX');
      assert(readFileSync(join(exports, 'Canal loop.kml'), 'utf8').includes('<kml'), 'the KML file is no KML');
      const name = page.getByLabel('Survey name');
      await name.fill('z'.repeat(150));
      assert((await name.inputValue()).length === 100, 'the survey name takes more than 100 characters');
      await name.fill('Canal loop east');
      await name.press('Enter');
      await page.locator('[data-survey] .truncate', { hasText: 'Canal loop east' }).waitFor();
      await page.locator('[data-survey]').first().click({ button: 'right' });
      const menu = await page.locator('[role=menu] [role=menuitem]').allTextContents();
      for (const item of ['Open', 'Rename', 'Show on the map', 'Save as CSV…', 'Copy name', 'Delete'])
        assert(menu.some((m) => m.includes(item)), `the survey menu lacks ${item}: ${menu}`);
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'Delete survey' }).click();
      await page.locator('[data-survey]').first().waitFor({ state: 'detached' });
      await form.waitFor();
      await core('position_set', { source: 'computer', on: false, port: null, baud: null });
    });

    await check("the stats show the traffic's ports per minute and a node's channel use and airtime", async () => {
      await show('Stats', 'stats');
      const byType = page.getByTestId('by-type');
      await waitFor('three ports', async () => (await byType.locator('[data-port]').count()) >= 3);
      const ports = await byType.locator('[data-port]').evaluateAll((l) => l.map((e) => e.dataset.port));
      for (const p of ['TEXT_MESSAGE_APP', 'POSITION_APP', 'TELEMETRY_APP']) assert(ports.includes(p), `By type lacks ${p}: ${ports}`);
      assert((await byType.textContent()).includes('Messages'), 'the port names are not shown');
      assert(Number(await page.getByTestId('packets-total').textContent()) > 0, 'no packets counted');
      assert((await page.locator('[data-testid=packets-card] path').count()) > 0, 'the minute bars are empty');
      // A node the traffic sent telemetry for; asking it for more brings channel use and airtime.
      const select = main.getByLabel('Radio');
      await waitFor('telemetry nodes', async () => (await select.locator('option').count()) >= 2);
      const other = await select.locator('option').evaluateAll((o) => o.map((x) => x.value).find((v, i) => i > 0 && v));
      await select.selectOption(other);
      await page.locator('[data-chart=battery]').waitFor({ timeout: SHORT });
      await page.locator('[data-chart=battery]').click({ button: 'right' });
      await page.getByRole('menuitem', { name: /Ask for fresh battery and signal/ }).click();
      await page.getByTestId('nodes-screen').waitFor();
      // The request is answered before the screen is left.
      await page.waitForFunction(() => window.__commands.some((c) => c.cmd === 'request_info' && c.args?.what === 'telemetry' && window.__answers[c.id]));
      await show('Stats', 'stats');
      await select.selectOption(other);
      await page.locator('[data-chart=chutil]').waitFor({ timeout: SHORT });
      await page.locator('[data-chart=airtx]').waitFor();
      await page.locator('[data-chart=chutil] svg').hover();
      await shot('stats');
      await moreShots('stats');
      // Each time range asks the core for the node's telemetry over that span.
      for (const [label, ms] of [['6 hours', 21_600_000], ['7 days', 604_800_000], ['30 days', 2_592_000_000], ['24 hours', 86_400_000]]) {
        const from = await page.evaluate(() => window.__commands.length);
        await main.getByRole('radiogroup', { name: 'Time range' }).getByRole('radio', { name: label }).click();
        const asked = await page
          .waitForFunction(
            ([from, ms, node]) => window.__commands.slice(from).find((c) => c.cmd === 'telemetry' && String(c.args.node) === node && Math.abs(Date.now() - c.args.since - ms) < 60_000),
            [from, ms, other],
            { timeout: SHORT },
          )
          .catch(() => null);
        const sent = await page.evaluate((from) => window.__commands.slice(from).filter((c) => c.cmd === 'telemetry').map((c) => c.args), from);
        assert(asked, `${label} asked ${JSON.stringify(sent)}`);
      }
    });

    await check('the live log filters, pauses, keeps a saved chunk that opens and deletes', async () => {
      await show('Logs', 'logs');
      await page.getByTestId('log-tab').waitFor();
      await page.getByLabel('Filter').fill('connected to');
      await waitFor('the connection line', async () => (await page.getByTestId('log-line').count()) >= 1);
      await page.getByLabel('Which log').selectOption('radio');
      await page.getByText('Nothing yet.').waitFor();
      await page.getByLabel('Which log').selectOption('all');
      await page.getByLabel('Filter').fill('');
      await page.getByRole('button', { name: 'Pause' }).click();
      await page.getByRole('button', { name: 'Resume' }).click();
      await page.getByLabel('Keep logs').check();
      await page.getByRole('button', { name: 'Clear' }).click();
      await page.getByText('Nothing yet.').waitFor();
      // A new app line is sent to the logbook after 3 s and written within 5 s.
      await core('disconnect', {});
      await page.locator('.radio-pill.on').waitFor({ state: 'detached' });
      await core('connect', { target: { kind: 'tcp', host: '127.0.0.1', port: simPort } });
      await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
      const saved = page.getByRole('button', { name: /Saved/ });
      await waitFor('a saved chunk', async () => {
        await saved.click();
        const n = await page.locator('[data-chunk]').count();
        await saved.click();
        return n > 0;
      });
      await saved.click();
      await shot('logs-saved');
      await page.locator('[data-chunk] button').first().click();
      await page.getByTestId('saved-banner').waitFor();
      assert((await page.getByTestId('log-line').count()) >= 1, 'the saved chunk shows no lines');
      await saved.click();
      await page.locator('[data-chunk]').first().getByRole('button', { name: 'Delete' }).click();
      await page.getByTestId('saved-banner').waitFor({ state: 'detached' });
      await page.getByText('None yet.').waitFor();
      await page.keyboard.press('Escape');
      await page.getByTestId('saved-panel').waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Save as…' }).click();
      await waitFor('the saved log file', () => existsSync(join(exports, 'vantrel-log.txt')));
      await page.getByLabel('Keep logs').uncheck();
      await shot('logs');
    });

    await check('the packet list shows traffic, refuses a bad or too large node id, and lists a raw packet sent', async () => {
      await tab('Packets');
      await waitFor('received packets', async () => (await page.locator('[data-testid=packet-row][data-dir=in]').count()) > 0);
      await page.getByRole('button', { name: 'Send a packet' }).click();
      const form = page.getByTestId('send-form');
      await form.getByLabel('To', { exact: true }).selectOption('custom');
      for (const [id, text] of [['!1a3', "That node ID doesn't look right: use !a3f2c19e"], ['4294967296', 'That node number is too large']]) {
        await form.getByRole('textbox', { name: 'Node ID' }).fill(id);
        await form.getByRole('button', { name: 'Send', exact: true }).click();
        const said = await page.getByTestId('send-result').textContent();
        assert(said.startsWith(text), `${id} answered ${said}`);
      }
      await form.getByLabel('To', { exact: true }).selectOption('everyone');
      await form.getByLabel('Payload as').selectOption('hex');
      await form.getByLabel('Payload', { exact: true }).fill('zz');
      await form.getByRole('button', { name: 'Send', exact: true }).click();
      await page.getByText("That isn't valid hex").waitFor();
      await form.getByLabel('Payload as').selectOption('text');
      await form.getByLabel('Payload', { exact: true }).fill('labs raw hello');
      await form.getByRole('button', { name: 'Send', exact: true }).click();
      await page.getByTestId('send-result').getByText(/^Sent \(id [0-9a-f]{8}\)$/).waitFor({ timeout: SHORT });
      const sent = page.locator('[data-testid=packet-row][data-dir=out]', { hasText: '\u201clabs raw hello\u201d' });
      await sent.first().waitFor({ timeout: SHORT });
      await sent.first().click();
      await page.getByLabel('Packet details').getByText('Payload (14 bytes)').waitFor();
      await shot('packets');
      await moreShots('packets');
      await page.keyboard.press('Escape');
      await page.getByLabel('Packet details').waitFor({ state: 'detached' });
      await page.getByLabel('Type', { exact: true }).selectOption('text message');
      await page.getByLabel('Filter').fill('labs raw');
      assert((await page.getByTestId('packet-row').count()) >= 1, 'filtering lost the sent packet');
      await page.getByRole('button', { name: 'Pause' }).click();
      await page.getByRole('button', { name: 'Resume' }).click();
      await page.getByRole('button', { name: 'Clear' }).click();
      await page.getByText('No packets yet.').waitFor();
    });

    await check("the serial monitor shows a pty's lines and sends one to it", async () => {
      await tab('Serial monitor');
      await page.getByLabel('Port').selectOption(ptyPath);
      await page.getByLabel('Speed').selectOption('9600');
      await page.getByRole('button', { name: 'Watch' }).click();
      await page.getByText(`\u2014 Watching ${ptyPath} at 9600 baud`).waitFor();
      pty.child.stdin.write('boot: hello from the pty\nERROR radio did not start\n');
      await page.getByTestId('monitor-line').filter({ hasText: 'boot: hello from the pty' }).waitFor({ timeout: SHORT });
      await page.getByTestId('monitor-line').filter({ hasText: 'ERROR radio did not start' }).waitFor();
      await page.getByLabel('Line ending').selectOption('crlf');
      await page.getByLabel('Send', { exact: true }).fill('reboot');
      await page.getByRole('button', { name: 'Send', exact: true }).click();
      await page.getByTestId('monitor-line').filter({ hasText: '> reboot' }).waitFor();
      await waitFor('the line at the pty', () => pty.output().includes('reboot<CR><LF>'));
      await shot('serial');
      await page.getByRole('button', { name: 'Stop' }).click();
      await page.getByRole('button', { name: 'Watch' }).waitFor();
      assert(!(await page.getByLabel('Port').isDisabled()), 'the port stays disabled after stopping');
      await page.getByRole('button', { name: 'Look again' }).click();
      await page.getByRole('button', { name: 'Clear' }).click();
      assert((await page.getByTestId('monitor-line').count()) === 0, 'the lines were not cleared');
      // The device going away while watched ends the watch and frees the port choice.
      await page.getByRole('button', { name: 'Watch' }).click();
      await page.getByRole('button', { name: 'Stop' }).waitFor();
      pty.child.stdin.write('HANGUP\n');
      await page.getByRole('button', { name: 'Watch' }).waitFor({ timeout: SHORT });
      const last = await page.getByTestId('monitor-line').last().textContent();
      assert(last.startsWith('\u2014 ') && !last.includes('Watching'), `no closing line: ${last}`);
      assert(!(await page.getByLabel('Port').isDisabled()), 'the port stays disabled after the device closed');
    });

    await check('the lab tools offer only command lines that work here, and copy them', async () => {
      await tab('Tools');
      const commands = page.getByTestId('command-text');
      // The tunnel runs in this Vantrel: no connection words, no sudo; no card for power equipment.
      const lines = await commands.allTextContents();
      assert(JSON.stringify(lines) === JSON.stringify(['vantrel --tunnel', 'sudo setcap cap_net_admin+ep "$(command -v vantrel)"']), JSON.stringify(lines));
      assert((await page.getByLabel('Power measurement').count()) === 0, 'a card for equipment that is not supported');
      await page.getByRole('button', { name: 'Copy the command' }).first().click();
      await page.locator('[aria-label="Copy the command"] .text-ok').waitFor();
      // The simulated radio has no gpio channel: the card says so instead of the form.
      await page.getByLabel('Remote GPIO').locator('.bg-warn-soft').waitFor();
      await shot('tools');
    });

    await check('with a gpio channel the remote GPIO card reads and sets a pin of another node', async () => {
      const psk = Buffer.alloc(32, 7).toString('base64');
      await core('apply_changes', { dest: null, changes: [{ kind: 'channel', channel: { index: 1, role: 'SECONDARY', settings: { name: 'gpio', psk } } }] });
      // The new channel reaches the session's picture with the next configuration exchange.
      await core('disconnect', {});
      await page.locator('.radio-pill.on').waitFor({ state: 'detached' });
      await core('connect', { target: { kind: 'tcp', host: '127.0.0.1', port: simPort } });
      await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
      await show('Nodes', 'nodes');
      await show('Logs', 'logs');
      await tab('Tools');
      const card = page.getByLabel('Remote GPIO');
      await card.getByRole('button', { name: 'Read' }).waitFor({ timeout: SHORT }).catch(async (e) => {
        throw new Error(`${e.message}: ${await card.textContent()}`);
      });
      await card.getByLabel('GPIO').fill('5');
      const node = await card.getByLabel('Node').locator('option:checked').textContent();
      await card.getByRole('button', { name: 'Set high' }).click();
      await card.getByText(`Asked ${node} to set GPIO 5 high (1)`).waitFor({ timeout: SHORT });
      await card.getByRole('button', { name: 'Read' }).click();
      await card.getByText(`GPIO 5 on ${node} is high (1)`).waitFor({ timeout: SHORT });
      await card.getByRole('button', { name: 'Set low' }).click();
      await card.getByText(`Asked ${node} to set GPIO 5 low (0)`).waitFor({ timeout: SHORT });
      // Pins past 52 don't fit a page number's exact range; the mask still reaches pin 57 alone.
      await card.getByLabel('GPIO').fill('57');
      await card.getByRole('button', { name: 'Set high' }).click();
      await card.getByText(`Asked ${node} to set GPIO 57 high (1)`).waitFor({ timeout: SHORT });
      await card.getByRole('button', { name: 'Read' }).click();
      await card.getByText(`GPIO 57 on ${node} is high (1)`).waitFor({ timeout: SHORT });
      await shot('tools-gpio');
    });

    await check('no command the screens sent was missing from the core', async () => {
      const missing = await page.evaluate((re) => Object.values(window.__answers).filter((a) => !a.ok && new RegExp(re).test(a.error)).map((a) => a.error), NOT_FOUND.source);
      assert(missing.length === 0, missing.join(', '));
    });
  },
);
