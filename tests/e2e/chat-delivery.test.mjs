// Chat against the real core and a simulated radio whose first node never acknowledges: a direct
// message to it fails and "Try again" sends it to the radio once more; the "Ask for missed
// messages" dialog refuses a public channel and sends the chosen router and period over a private
// one (radiosim prints each text and store-and-forward request it gets).
//     node tests/e2e/chat-delivery.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { join } from 'node:path';

import { assert, connectPage, reviewShot, session, SHORT } from './harness.mjs';

const DEAF = /^radiosim: node (!\w{8}) "([^"]+)" does not answer$/;

await session('chat-delivery', { sim: ['--tcp', '0', '--nodes', '6', '--traffic', '0', '--unanswering', '1'] }, async ({ page, sim, simPort, url, shots, check }) => {
  const rail = (name) => page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: new RegExp(`^${name}(, |$)`) }).first();
  const simLines = (re) => sim.output().split('\n').filter((l) => re.test(l));
  const waitForSim = async (re, n) => {
    // What it printed by then: the checks name what was missing.
    await sim.waitOutput(() => simLines(re).length >= n, `${n} lines like ${re}`).catch(() => {});
    return simLines(re);
  };
  const [, deafId, deafName] = (await waitForSim(DEAF, 1))[0]?.match(DEAF) ?? [];
  assert(deafId, `radiosim named no deaf node: ${sim.output()}`);

  await connectPage(page, url, simPort);
  await rail('Chat').click();
  await page.getByTestId('chat-screen').waitFor();

  await check('a message the node never acknowledges fails, and Try again sends it to the radio again', async () => {
    await page.getByRole('button', { name: 'New direct message' }).click();
    await page.getByLabel('Search nodes by name or ID').fill(deafId);
    await page.getByTestId('dm-candidate').filter({ hasText: deafName }).click();
    const box = page.getByLabel('Message', { exact: true });
    await box.fill('Are you there');
    await box.press('Enter');
    const sent = new RegExp(`^radiosim: text "Are you there" to ${deafId} on channel \\d+$`);
    const retry = page.getByRole('button', { name: 'Try again', exact: true });
    await retry.first().waitFor({ timeout: SHORT });
    assert((await waitForSim(sent, 1)).length === 1, `radiosim got: ${simLines(/text/).join(' | ')}`);
    await reviewShot(page, 'chat-failed-1200-light');
    await retry.first().click();
    const lines = await waitForSim(sent, 2);
    assert(lines.length === 2, `after Try again radiosim got: ${simLines(/text/).join(' | ')}`);
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=bubble]')].filter((b) => b.textContent.includes('Are you there')).length === 2, null, { timeout: SHORT });
  });

  await check('Ask for missed messages refuses a public channel and asks the chosen router over a private one', async () => {
    const dialog = page.getByTestId('ask-missed-dialog');
    const ask = async (conv) => {
      await page.locator(`[data-conv="${conv}"]`).click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Ask for missed messages' }).click();
      await dialog.waitFor();
    };
    await ask('ch:0');
    await dialog.getByText('Routers only answer on a private channel: open a private channel and ask from there.').waitFor();
    assert(await dialog.getByRole('button', { name: 'Ask', exact: true }).isDisabled(), 'Ask is enabled on a public channel');
    await dialog.getByRole('button', { name: 'Close' }).last().click();

    await ask('ch:1');
    await dialog.getByText('No router has announced itself yet; you can still ask a radio you know is one.').waitFor();
    const router = dialog.getByLabel('Router');
    const options = await router.locator('option').allTextContents();
    const chosen = options.find((o) => o !== deafName) ?? options[0];
    await router.selectOption({ label: chosen });
    await dialog.getByRole('button', { name: '4 hours' }).click();
    assert((await dialog.getByRole('button', { name: '4 hours' }).getAttribute('aria-pressed')) === 'true', 'the period is not pressed');
    await dialog.getByRole('button', { name: 'Ask', exact: true }).click();
    await dialog.getByText('Asked. Waiting for an answer…').waitFor({ timeout: SHORT });
    const num = await page.evaluate((name) => window.__commands.filter((c) => c.cmd === 'store_forward_request').map((c) => c.args.router), chosen);
    assert(num.length === 1, `store_forward_request calls: ${JSON.stringify(num)}`);
    const id = `!${num[0].toString(16).padStart(8, '0')}`;
    const lines = await waitForSim(/^radiosim: store-and-forward /, 1);
    assert(lines.length === 1 && lines[0].includes('240') && lines[0].endsWith(`to ${id} on channel 1`), `radiosim got: ${lines.join(' | ')}`);
    await reviewShot(page, 'chat-ask-missed-1200-light');
    await dialog.getByRole('button', { name: 'Close' }).last().click();
  });
});
