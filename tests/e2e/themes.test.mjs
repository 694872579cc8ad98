// The chat screen in the Terminal and Pocket themes against the real core and a simulated radio
// with mesh traffic: Terminal draws in its bitmap-style terminal font at 16 px lines; Pocket
// dresses the conversation list as a party menu, messages as dialogue boxes with name plates and
// the composer as a command window. Screenshots at 1200 and 700 px of both.
//     node tests/e2e/themes.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { join } from 'node:path';

import { assert, connectPage, reviewShot, session, SHORT } from './harness.mjs';

await session('themes', { sim: ['--tcp', '0', '--nodes', '6', '--traffic', '1'] }, async ({ page, simPort, url, shots, check }) => {
  const style = (selector, prop) =>
    page.evaluate(([s, p]) => {
      const e = document.querySelector(s);
      return e ? getComputedStyle(e)[p] : null;
    }, [selector, prop]);
  const openChat = async (theme) => {
    if (!page.url().startsWith(url)) await page.goto(url);
    await page.evaluate((t) => localStorage.setItem('vantrel.theme', JSON.stringify(t)), theme);
    await connectPage(page, url, simPort);
    await page.locator('button[data-view="chat"]').first().click();
    await page.getByTestId('chat-screen').waitFor();
    await page.locator('.conv').first().click();
    const box = page.getByLabel('Message', { exact: true });
    await box.fill(`Hello from the ${theme} theme`);
    await box.press('Enter');
    await page.locator('.bubble.mine').first().waitFor({ timeout: SHORT });
    // Someone else's message arrives with the simulated traffic.
    await page.locator('.bubble:not(.mine)').first().waitFor({ timeout: SHORT });
    await page.evaluate(() => document.fonts.ready);
  };
  const shoot = async (theme) => {
    for (const width of [1200, 700]) {
      await page.setViewportSize({ width, height: 780 });
      if (width === 700 && (await page.getByTestId('thread').count()) === 0) await page.locator('.conv').first().click();
      await reviewShot(page, 'chat', `-${theme}-${width}`);
    }
    await page.setViewportSize({ width: 1200, height: 780 });
  };

  await check('Terminal draws the chat in its terminal font at 16 px lines', async () => {
    await openChat('terminal');
    assert((await page.evaluate(() => document.documentElement.dataset.theme)) === 'terminal', 'the theme is not applied');
    const family = await style('.bubble', 'fontFamily');
    assert(family.startsWith('VT323'), `bubble font ${family}`);
    assert(await page.evaluate(() => document.fonts.check('16px VT323')), 'the terminal font did not load');
    for (const s of ['.bubble', '.msg-name', '.composer textarea']) {
      const [size, line] = [await style(s, 'fontSize'), await style(s, 'lineHeight')];
      assert(size === '16px' && line === '16px', `${s}: ${size} on ${line} lines`);
    }
    await shoot('terminal');
  });

  await check('Pocket dresses the chat: party menu, dialogue boxes, name plates and a command window', async () => {
    await openChat('pocket');
    assert((await page.evaluate(() => document.documentElement.dataset.theme)) === 'pocket', 'the theme is not applied');
    const slot = await style('.conv:not(.on)', 'backgroundImage');
    assert(slot.includes('rgb(79, 143, 210)'), `conversation slot ${slot}`);
    const selected = await style('.conv.on', 'backgroundImage');
    assert(selected.includes('rgb(248, 136, 88)'), `selected slot ${selected}`);
    assert((await style('.bubble', 'borderTopWidth')) === '3px', 'the bubble is not framed');
    assert((await style('.bubble.mine', 'boxShadow')).includes('rgb(240, 144, 112)'), 'own bubble lacks its salmon band');
    assert((await style('.msg-name', 'backgroundColor')) === 'rgb(64, 64, 72)', 'names are not on plates');
    assert((await style('.composer', 'backgroundColor')) === 'rgb(40, 64, 124)', 'the composer is not a command window');
    assert((await style('.chat-title', 'backgroundImage')).includes('gradient'), 'the title is not on a plate');
    assert((await style('svg.lucide-icon', 'shapeRendering')).toLowerCase() === 'crispedges', 'icons are smoothed');
    await shoot('pocket');
  });
});
