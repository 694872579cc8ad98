// Everyday work with a settings change waiting, by mouse and by keyboard alone, against the real
// core and a simulated radio with 40 nodes: the review bar takes a place of its own, so nothing
// the user works with (the message box, the node rows, the settings' controls as Tab reaches
// them) lies under it at any window size.
//     node tests/e2e/everyday.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { assert, reviewShot, session, SHORT, showScreen } from './harness.mjs';

const SIZES = [[1200, 780], [1366, 768], [800, 600], [360, 640], [360, 460]];

await session('everyday', { sim: ['--tcp', '0', '--nodes', '40', '--traffic', '1'] }, async ({ page, simPort, url, check }) => {
  const show = (key) => showScreen(page, key);
  const bar = page.getByTestId('review-bar');
  const openSection = async (name) => {
    await show('radio');
    await page.locator('nav[aria-label="Settings sections"]').getByRole('button', { name, exact: true }).click();
  };
  const queueHopLimit = async (value) => {
    await openSection('LoRa');
    const box = page.locator('[data-path="lora.hop_limit"]').getByRole('spinbutton');
    await box.fill(String(value));
    await box.press('Tab');
    await bar.waitFor();
  };
  // The controls of `root` (a selector) that the user can see, each as its name and whether the
  // review bar is what lies at the middle of its visible part. An element scrolled out of its
  // list, or clipped by a pane, is not seen and not counted.
  const coveredControls = (root, extra = '') =>
    page.evaluate(
      ({ root, extra }) => {
        const barEl = document.querySelector('[data-testid=review-bar]');
        const sel = `button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"]), [role=row]${extra}`;
        const out = [];
        for (const el of document.querySelector(root)?.querySelectorAll(sel) ?? []) {
          if (!el.checkVisibility()) continue;
          let r = el.getBoundingClientRect();
          let [l, t, rr, b] = [r.left, r.top, r.right, r.bottom];
          for (let p = el.parentElement; p; p = p.parentElement) {
            const s = getComputedStyle(p);
            if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
            const q = p.getBoundingClientRect();
            [l, t, rr, b] = [Math.max(l, q.left), Math.max(t, q.top), Math.min(rr, q.right), Math.min(b, q.bottom)];
          }
          [l, t, rr, b] = [Math.max(l, 0), Math.max(t, 0), Math.min(rr, innerWidth), Math.min(b, innerHeight)];
          if (rr - l < 2 || b - t < 2) continue;
          const hit = document.elementFromPoint((l + rr) / 2, (t + b) / 2);
          if (barEl?.contains(hit)) out.push(el.getAttribute('aria-label') || el.textContent.trim().slice(0, 30) || el.tagName);
        }
        return out;
      },
      { root, extra },
    );
  // Where the focus is, and whether its middle shows it or something else (a bar, a sticky
  // header) lies over it.
  const focusSeen = () =>
    page.evaluate(() => {
      const a = document.activeElement;
      if (!a || a === document.body) return { name: 'body', seen: false };
      const r = a.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const name = a.getAttribute('aria-label') || a.closest('[data-path]')?.dataset.path || a.textContent.trim().slice(0, 30) || a.tagName;
      return { name, seen: !!hit && (a.contains(hit) || hit.contains(a) || !!hit.closest('label')?.contains(a)) };
    });

  await page.goto(url);
  await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });
  await page.getByLabel('Network address').fill(`127.0.0.1:${simPort}`);
  await page.getByRole('button', { name: 'Connect', exact: true }).first().click();
  await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
  await queueHopLimit(5);

  await check('with a change waiting, the message box, Send and the node rows are never under the review bar', async () => {
    const found = [];
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await show('chat');
      await page.locator('[data-conv="ch:0"]').click();
      await page.getByLabel('Message', { exact: true }).waitFor();
      await bar.waitFor();
      for (const name of await coveredControls('main')) found.push(`${width}x${height} chat: ${name}`);
      if (width === 360 && height === 640) await reviewShot(page, 'everyday-review-bar-chat');
      await show('nodes');
      await page.locator('.nodes-table [data-num]').first().waitFor();
      for (const name of await coveredControls('main')) found.push(`${width}x${height} nodes: ${name}`);
    }
    assert(found.length === 0, `under the review bar: ${found.join('; ')}`);
  });

  await check('Tab through LoRa with a change waiting never leaves the focus under the bar or out of sight', async () => {
    const found = [];
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await openSection('LoRa');
      const first = page.locator('[data-path="lora.use_preset"], [data-path]').first();
      await first.waitFor();
      await page.locator('[data-path]').first().locator('button, input, select').first().focus();
      for (let i = 0; i < 30; i++) {
        const at = await focusSeen();
        if (!at.seen) found.push(`${width}x${height}: ${at.name}`);
        if (await page.evaluate(() => !!document.activeElement?.closest('[data-testid=review-bar]'))) break;
        await page.keyboard.press('Tab');
      }
      if (width === 360 && height === 460) await reviewShot(page, 'everyday-review-bar-lora');
    }
    assert(found.length === 0, `focused out of sight: ${found.join('; ')}`);
  });
  await page.setViewportSize({ width: 1200, height: 780 });
});
