// What a new user meets first, by mouse and by keyboard alone, against the real core and a
// simulated radio with 40 nodes: the rail and the frame at every height from the smallest (nothing
// cut, nothing scrolls the frame), the review bar above the narrow layout's tab bar, the focus
// after common actions (End in the node list, a node opened at 360 px and closed with Escape, a
// reaction, the location panel, the review's Escape and Apply), the palette and the More menu
// keeping the focus, what a screen reader hears of a conversation, and the setup wizard asking
// before Escape loses its answers.
//     node tests/e2e/usability.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { assert, connectPage, reviewShot, session, SHORT, showScreen } from './harness.mjs';

await session('usability', { sim: ['--tcp', '0', '--nodes', '40', '--traffic', '1'] }, async ({ page, simPort, url, check }) => {
  const focused = () =>
    page.evaluate(() => {
      const a = document.activeElement;
      if (!a || a === document.body) return 'body';
      return `${a.tagName} ${a.getAttribute('aria-label') || a.dataset.num || a.textContent?.trim().slice(0, 40)}`;
    });
  // Resolves once `test` (run in the page on the focused element) holds, or says where the focus is.
  const focusIs = (test, arg, what) =>
    page.waitForFunction(test, arg, { timeout: SHORT }).catch(async () => {
      throw new Error(`${what}: the focus is on ${await focused()}`);
    });
  const show = (key) => showScreen(page, key);
  const row = (i) => page.locator('.nodes-table [data-num]').nth(i);
  const queueHopLimit = async (value) => {
    await show('radio');
    await page.locator('nav[aria-label="Settings sections"]').getByRole('button', { name: 'LoRa', exact: true }).click();
    const box = page.locator('[data-path="lora.hop_limit"]').getByRole('spinbutton');
    await box.fill(String(value));
    await box.press('Tab');
    await page.getByTestId('review-bar').waitFor();
  };

  await connectPage(page, url, simPort);

  await check('the wide rail fits or scrolls within the window at every height, and a focused entry never scrolls the frame', async () => {
    for (const height of [460, 500, 560, 630, 650, 680, 780]) {
      await page.setViewportSize({ width: 1200, height });
      const names = await page.locator('nav[aria-label=Screens] button').evaluateAll((bs) => bs.map((b) => b.dataset.view));
      assert(names.length === 13, `${height}: the rail has ${names.length} entries`);
      for (const view of names) {
        // As a Tab onto it would: the entry takes the focus and is scrolled into view.
        await page.locator(`nav[aria-label=Screens] button[data-view="${view}"]`).focus();
        const at = await page.evaluate((v) => {
          const b = document.querySelector(`nav[aria-label=Screens] button[data-view="${v}"]`).getBoundingClientRect();
          const nav = document.querySelector('nav[aria-label=Screens]').getBoundingClientRect();
          const scrolled = ['.app-grid', '#app', 'body', 'html'].map((s) => document.querySelector(s)).filter((e) => e.scrollTop !== 0 || e.scrollLeft !== 0);
          return { top: b.top, bottom: b.bottom, navBottom: nav.bottom, bar: document.querySelector('header.top-bar').getBoundingClientRect().top, scrolled: scrolled.length };
        }, view);
        assert(at.scrolled === 0 && at.bar === 0, `${height}: focusing ${view} scrolled the frame (top bar at ${at.bar})`);
        assert(at.navBottom <= height && at.top >= 52 && at.bottom <= height, `${height}: ${view} is at ${at.top}..${at.bottom}, the rail ends at ${at.navBottom}`);
      }
      if (height === 460 || height === 650) await reviewShot(page, 'usability-rail', `-${height}`);
    }
    await page.setViewportSize({ width: 1200, height: 780 });
  });

  await check('at 360 x 460 a pending change leaves every tab-bar button free to press', async () => {
    await queueHopLimit(6);
    await page.setViewportSize({ width: 360, height: 460 });
    await page.getByTestId('review-bar').waitFor();
    await reviewShot(page, 'usability-review-bar-360');
    const covered = await page.locator('nav[aria-label=Screens] button').evaluateAll((bs) =>
      bs.filter((b) => {
        const r = b.getBoundingClientRect();
        return !b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      }).map((b) => b.getAttribute('aria-label')),
    );
    assert(covered.length === 0, `covered tab-bar buttons: ${covered.join(', ')}`);
    const bar = await page.getByTestId('review-bar').boundingBox();
    const tabs = await page.locator('nav[aria-label=Screens]').boundingBox();
    assert(bar.y + bar.height <= tabs.y, `the review bar ends at ${bar.y + bar.height}, the tab bar starts at ${tabs.y}`);
    await page.setViewportSize({ width: 1200, height: 780 });
  });

  await check('Escape on the review goes back to "Review & apply"; after Apply the focus is on Close', async () => {
    const open = page.getByTestId('review-bar').getByRole('button', { name: 'Review & apply' });
    await open.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByTestId('review-dialog');
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await focusIs(() => document.activeElement?.textContent?.trim() === 'Review & apply', null, 'after Escape on the review');
    await page.keyboard.press('Enter');
    await dialog.getByRole('button', { name: 'Apply 1 change' }).focus();
    await page.keyboard.press('Enter');
    await dialog.getByText('Saved 1 change.', { exact: false }).waitFor({ timeout: SHORT });
    await focusIs(() => document.activeElement?.closest('[data-testid=review-buttons]') && document.activeElement.textContent.trim() === 'Close', null, 'after Apply');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
  });

  await check('the node list: End focuses the last row, the rows are counted; a row\'s details close back onto it', async () => {
    await show('nodes');
    await row(0).waitFor({ timeout: SHORT });
    const count = await page.locator('.nodes-table').getAttribute('aria-rowcount');
    assert(Number(count) === 41, `aria-rowcount ${count} for 40 nodes and the header`);
    await row(0).focus();
    await page.keyboard.press('End');
    await focusIs(() => document.activeElement?.getAttribute('aria-rowindex') === '41', null, 'after End');
    await page.keyboard.press('Home');
    await focusIs(() => document.activeElement?.getAttribute('aria-rowindex') === '2', null, 'after Home');
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
    await focusIs(() => document.activeElement?.getAttribute('aria-rowindex') === '5', null, 'after three Down');
    const num = await page.evaluate(() => document.activeElement.dataset.num);
    await page.getByTestId('node-details').getByRole('button', { name: 'Close' }).focus();
    await page.keyboard.press('Escape');
    await focusIs((n) => document.activeElement?.dataset.num === n, num, 'after Escape on the details');
  });

  await check('at 360 px a node opened with Enter takes the focus, and Escape gives it back to its row', async () => {
    await page.setViewportSize({ width: 360, height: 460 });
    await row(0).focus();
    const num = await row(0).getAttribute('data-num');
    await page.keyboard.press('Enter');
    await focusIs(() => document.activeElement?.dataset.testid === 'detail-name', null, 'after Enter on a row');
    await page.keyboard.press('Escape');
    await focusIs((n) => document.activeElement?.dataset.num === n, num, 'after Escape on the details');
    await page.setViewportSize({ width: 1200, height: 780 });
  });

  await check('the More screens menu takes the focus and moves with the arrow keys; Escape gives it back', async () => {
    await page.setViewportSize({ width: 360, height: 460 });
    const more = page.getByRole('button', { name: 'More screens' });
    await more.focus();
    await page.keyboard.press('Enter');
    const at = () => page.evaluate(() => document.activeElement?.dataset.view ?? document.activeElement?.tagName);
    await focusIs(() => document.activeElement?.getAttribute('role') === 'menuitem', null, 'the opened menu');
    const seen = [await at()];
    for (const key of ['ArrowDown', 'ArrowUp', 'ArrowUp', 'Home', 'End']) {
      await page.keyboard.press(key);
      seen.push(await at());
    }
    assert(seen.join() === 'survey,stats,survey,settings,survey,settings', `the keys went ${seen.join(' ')}`);
    await page.keyboard.press('Escape');
    await focusIs(() => document.activeElement?.getAttribute('aria-label') === 'More screens', null, 'after Escape on the menu');
    await page.setViewportSize({ width: 1200, height: 780 });
  });

  await check('the command palette keeps the focus while it is open', async () => {
    await page.keyboard.press('Control+k');
    const palette = page.getByTestId('command-palette');
    await palette.waitFor();
    for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Tab', 'Tab']) {
      await page.keyboard.press(key);
      assert(await page.evaluate(() => !!document.activeElement?.closest('[data-testid=command-palette]')), `after ${key} the focus is on ${await focused()}`);
    }
    await page.keyboard.press('Escape');
    await palette.waitFor({ state: 'detached' });
  });

  await check('the location panel takes the focus when it opens and gives it back on Escape', async () => {
    await page.getByTestId('location-button').click();
    await focusIs(() => !!document.activeElement?.closest('[role=dialog][aria-label="Location sources"]'), null, 'the opened location panel');
    await page.keyboard.press('Escape');
    await focusIs(() => document.activeElement?.dataset.testid === 'location-button', null, 'after Escape on the location panel');
  });

  const news = page.getByRole('log', { name: 'New in this conversation' });
  let quietOnOpen = null;
  await check('a conversation tells a screen reader what arrives and how a sent message fares, not its history', async () => {
    await show('chat');
    await page.locator('[data-conv="ch:0"]').click();
    // Read in the frame the history is first drawn in: the mesh talks every second, so one
    // message may just have come, but not the whole history.
    quietOnOpen = async (what) => {
      const { drawn, said } = await page.waitForFunction(
        () => {
          const drawn = document.querySelectorAll('[data-testid=message]').length;
          return drawn > 0 && { drawn, said: [...document.querySelectorAll('[data-testid=thread-news] p')].map((p) => p.textContent) };
        },
        null,
        { timeout: SHORT, polling: 'raf' },
      ).then((h) => h.jsonValue());
      assert(drawn >= 2, `${what} drew only ${drawn} message, too few to tell history from news`);
      assert(said.length <= 1 && said.length < drawn, `${what} announced ${said.join(' | ')}`);
    };
    // A history worth telling apart from news: a few messages, then the conversation opened again.
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=message]').length >= 3, null, { timeout: SHORT });
    await show('nodes');
    await show('chat');
    await quietOnOpen('opening the conversation');
    // The simulated mesh talks on the primary channel every second.
    await news.locator('p').first().waitFor({ state: 'attached', timeout: SHORT });
    // Every line the region is given, kept as it comes: it holds only the latest few, and the
    // mesh's texts push a line out within seconds.
    await news.evaluate((region) => {
      const added = [];
      new MutationObserver((changes) => {
        for (const c of changes) added.push(...c.addedNodes);
      }).observe(region, { childList: true });
      window.newsLines = () => added.map((n) => n.textContent ?? '');
    });
    const box = page.getByLabel('Message', { exact: true });
    await box.fill('Hello live region');
    await box.press('Enter');
    // A busy page may take two of the message's steps at once, so the first step it tells is
    // not fixed; the last one is.
    const told = () => page.evaluate(() => window.newsLines().filter((l) => l.startsWith('Your message “Hello live region”: ')));
    await page.waitForFunction(() => window.newsLines().some((l) => l === 'Your message “Hello live region”: Repeated by the mesh'), null, { timeout: SHORT })
      .catch(async (e) => { throw new Error(`the sent message was told as ${JSON.stringify(await told())}: ${e.message}`); });
    const steps = await told();
    assert(steps.every((l) => /: (Waiting for the mesh…|Repeated by the mesh)$/.test(l)), `the sent message was told as ${JSON.stringify(steps)}`);
  });

  await check('a chosen reaction gives the focus back to its message; a skip goes from the list to the message box; coming back announces nothing', async () => {
    const message = page.getByTestId('message').filter({ hasText: 'Hello live region' }).last();
    await message.hover();
    await message.getByRole('button', { name: 'React', exact: true }).click();
    await message.getByRole('group', { name: 'Pick a reaction' }).getByRole('button', { name: '👍' }).focus();
    await page.keyboard.press('Enter');
    const id = await message.getAttribute('id');
    await focusIs((i) => document.activeElement?.getAttribute('aria-label') === 'React' && document.activeElement.closest('[data-testid=message]')?.id === i, id, 'after choosing a reaction');
    // Past the last control of the conversation list, the first stop is the skip.
    await page.locator('aside[aria-label=Conversations] button').last().focus();
    await page.keyboard.press('Tab');
    await focusIs(() => document.activeElement?.textContent?.trim() === 'Skip to the message box', null, 'Tab from the conversation list');
    await page.keyboard.press('Enter');
    await focusIs(() => document.activeElement?.getAttribute('aria-label') === 'Message', null, 'after the skip');
    // Another screen, and back: nothing of what was there is announced.
    await show('nodes');
    await show('chat');
    await quietOnOpen('coming back to the conversation');
  });

  await check('Escape in the setup wizard asks before losing typed answers, and keeps them when asked', async () => {
    await show('safety');
    const wizard = page.getByTestId('setup-wizard');
    // Untouched, it closes at once.
    await page.getByRole('button', { name: 'Start setup' }).click();
    await wizard.waitFor();
    await page.keyboard.press('Escape');
    await wizard.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Start setup' }).click();
    await wizard.getByLabel('Long name').fill('Typed by hand');
    await page.keyboard.press('Escape');
    const ask = wizard.getByTestId('wizard-discard');
    await ask.waitFor();
    await focusIs(() => document.activeElement?.textContent?.trim() === 'Keep editing', null, 'the question');
    // Escape again, or Keep editing, goes back to the answers as they were.
    await page.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached' });
    assert((await wizard.getByLabel('Long name').inputValue()) === 'Typed by hand', 'the typed name is gone');
    await page.keyboard.press('Escape');
    await ask.getByRole('button', { name: 'Discard answers' }).click();
    await wizard.waitFor({ state: 'detached' });
  });
});
