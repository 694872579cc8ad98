// Loads the built page from vantrel-devhost in headless Chromium and checks that it mounts
// under the content-security policy and shows the version the core reports.
//     node tests/e2e/page.test.mjs [path/to/vantrel-devhost]
import { assert, session, SHORT } from './harness.mjs';

await session('page', {}, async ({ page, url, check }) => {
  const origin = new URL(url).origin;
  // Page errors and console errors until the checks below provoke refusals on purpose.
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });

  let policy = '';
  page.on('response', (r) => {
    if (r.url() === url) policy = r.headers()['content-security-policy'] ?? '';
  });
  await page.goto(url);

  await check('page mounts and shows the version from app_info', async () => {
    const version = page.getByTestId('app-version');
    await version.waitFor({ timeout: SHORT });
    assert((await version.textContent()) === '0.1.0', `version reads ${await version.textContent()}`);
    assert((await page.title()) === 'Vantrel', `title is ${await page.title()}`);
    assert((await page.locator('nav[aria-label="Screens"] button').count()) === 13, 'thirteen rail entries');
  });

  await check('no content-security-policy violation and no page error', async () => {
    const violations = await page.evaluate(() => window.__violations);
    assert(violations.length === 0, `violations: ${violations.join(', ')}`);
    assert(errors.length === 0, `errors: ${errors.join(' | ')}`);
    assert(policy.startsWith("default-src 'self'; img-src 'self' data: asset: blob:;"), `policy: ${policy}`);
    assert(/script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+$/.test(policy), `script digests: ${policy}`);
  });

  await check('the policy refuses the network and inline scripts', async () => {
    const fetched = await page.evaluate(async () => {
      try {
        await fetch('https://example.invalid/x');
        return 'fetched';
      } catch {
        return 'refused';
      }
    });
    assert(fetched === 'refused', 'a page fetch of an https: address was not refused');
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.body.append(s);
    });
    assert((await page.evaluate(() => window.__inline)) === undefined, 'an inline script ran');
    const violations = await page.evaluate(() => window.__violations);
    assert(violations.some((v) => v.startsWith('connect-src')), `no connect-src report: ${violations}`);
    assert(violations.some((v) => v.startsWith('script-src')), `no script-src report: ${violations}`);
  });

  await check('commands answer through the bridge, errors as the core text', async () => {
    const out = await page.evaluate(async (u) => {
      const token = new URL(u).searchParams.get('token');
      const ws = new WebSocket(`ws://${location.host}/bridge?token=${token}`);
      await new Promise((r) => ws.addEventListener('open', r));
      const answers = [];
      const done = new Promise((r) =>
        ws.addEventListener('message', (e) => {
          const m = JSON.parse(e.data);
          if (typeof m.id !== 'number' && m.id !== null) return; // an event
          answers.push(m);
          if (answers.length === 3) r();
        }),
      );
      ws.send(JSON.stringify({ id: 1, cmd: 'nope', args: {} }));
      ws.send(JSON.stringify({ id: 2, cmd: 'tray_set', args: { on: 'yes' } }));
      ws.send(JSON.stringify({ id: 3, cmd: 'qr_svg', args: { text: '' } }));
      await done;
      ws.close();
      return answers.sort((a, b) => a.id - b.id);
    }, url);
    assert(out[0].error === 'Command nope not found', JSON.stringify(out[0]));
    assert(
      out[1].error === 'invalid args `on` for command `tray_set`: invalid type: string "yes", expected a boolean',
      JSON.stringify(out[1]),
    );
    assert(out[2].ok && out[2].value.includes('width="261"'), 'qr_svg answer');
  });

  await check('the bridge refuses a wrong token and a foreign origin', async () => {
    const token = new URL(url).searchParams.get('token');
    const statusOf = (path, headers) =>
      new Promise((r) => {
        import('node:http').then(({ request }) => {
          const req = request(`${origin}${path}`, {
            headers: {
              Connection: 'Upgrade',
              Upgrade: 'websocket',
              'Sec-WebSocket-Version': '13',
              'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
              ...headers,
            },
          });
          req.on('upgrade', (res, socket) => {
            socket.destroy();
            r(res.statusCode);
          });
          req.on('response', (res) => r(res.statusCode));
          req.end();
        });
      });
    assert((await statusOf(`/bridge?token=${token}`, { Origin: origin })) === 101, 'right token refused');
    assert((await statusOf('/bridge?token=wrong', { Origin: origin })) === 403, 'wrong token accepted');
    assert((await statusOf(`/bridge?token=${token}`, { Origin: 'http://evil.example' })) === 403, 'foreign origin accepted');
    assert((await statusOf(`/bridge?token=${token}`, {})) === 403, 'missing origin accepted');
  });
});
