// The page's bridge asks vantrel-devhost (with made-up devices) for the device list, asks for a
// new probe and receives the "devices" events, their members in the order the core writes them.
//     node tests/e2e/devices.test.mjs [path/to/vantrel-devhost]
import { assert, session, SHORT } from './harness.mjs';

const serialMembers = 'kind,key,port,usb,guess,probe,known';
const usbMembers = 'vid,pid,serial,manufacturer,product,location';
const guessMembers = 'family,bootloader,likelyRadio,bridge,windowsDriver';
const driveMembers = 'kind,key,mount,blockDevice,label,boardId,model,family';

// The list's members, in order, as one text per object: the same for every list of these devices.
function shape(list) {
  assert(Array.isArray(list) && list.length === 2, `list ${JSON.stringify(list)}`);
  const [serial, drive] = list;
  return [Object.keys(serial), Object.keys(serial.usb), Object.keys(serial.guess), Object.keys(drive)]
    .map((k) => k.join(','));
}

await session('devices', { hostArgs: ['--fake-devices', '1'] }, async ({ page, url, check }) => {
  await check('the device list through the bridge', async () => {
    await page.goto(url);
    const out = await page.evaluate(async () => {
      const bridge = await window.__bridge.open();
      const events = () => bridge.events('devices');
      // The first pass may have run before this page connected; if its probe is still going,
      // the list is asked again once an event says it is done.
      const done = (list) => list?.[0]?.probe?.state === 'unavailable';
      let listed = await bridge.call('list_devices', {});
      if (!done(listed.value)) {
        await bridge.until(() => events().some(done), 'end of the first probe');
        listed = await bridge.call('list_devices', {});
      }
      const before = events().length;
      const reprobed = await bridge.call('reprobe_device', { key: listed.value[0].key });
      await bridge.until(() => events().length >= before + 2, 'probing and result events');
      const refused = await bridge.call('mount_drive', { blockDevice: '/dev/sda1' });
      bridge.close();
      return { listed, reprobed, events: events().slice(before), refused };
    });

    const want = [serialMembers, usbMembers, guessMembers, driveMembers].join(' | ');
    assert(out.listed.ok && shape(out.listed.value).join(' | ') === want,
      `list_devices members ${shape(out.listed.value).join(' | ')}`);
    assert(out.listed.value[0].probe.state === 'unavailable', `probe ${JSON.stringify(out.listed.value[0].probe)}`);
    assert(Object.keys(out.listed.value[0].probe).join(',') === 'state,reason,permission,busy',
      `probe members ${Object.keys(out.listed.value[0].probe)}`);
    assert(out.reprobed.ok && out.reprobed.value === null, `reprobe_device answered ${JSON.stringify(out.reprobed)}`);
    const states = out.events.map((list) => list[0].probe.state).join(',');
    assert(states === 'probing,unavailable', `states after reprobe ${states}`);
    for (const list of out.events) {
      assert(shape(list).join(' | ') === want, `event members ${shape(list).join(' | ')}`);
    }
    assert(!out.refused.ok && out.refused.error === 'Only a UF2 drive from the device list can be mounted.',
      `mount_drive answered ${JSON.stringify(out.refused)}`);
  });

  await check('the Radios screen draws both devices, and pressing their cards reaches the core', async () => {
    await page.goto(url);
    await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });
    const sent = (cmd) => page.evaluate((c) => window.__commands.filter((x) => x.cmd === c), cmd);
    const cards = page.getByTestId('device-card');
    const usb = cards.filter({ hasText: '/dev/vantrel-devhost-none' }).first();
    const drive = cards.filter({ hasText: 'update drive' }).first();
    await usb.getByRole('button', { name: 'Retry' }).waitFor({ timeout: SHORT });
    await usb.getByRole('button', { name: 'Retry' }).click();
    await page.waitForFunction(() => window.__commands.some((c) => c.cmd === 'reprobe_device'), null, { timeout: SHORT });
    const [reprobe] = await sent('reprobe_device');
    const [listed] = await page.evaluate(() => Object.values(window.__answers).filter((a) => Array.isArray(a.value) && a.value[0]?.kind === 'serial').map((a) => a.value));
    assert(reprobe.args.key === listed[0].key, `reprobe_device sent ${JSON.stringify(reprobe.args)}`);
    // The drive is mounted already: its menu copies where.
    await drive.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Copy drive location' }).waitFor();
    await page.keyboard.press('Escape');
    // The Bluetooth scan lists the made-up radio; Connect sends its address, and the refusal shows.
    const ble = page.locator('section[aria-label="Bluetooth"]');
    await ble.getByRole('button', { name: 'Scan' }).click();
    const found = ble.getByText('Meshtastic_4e5f');
    await found.waitFor({ timeout: SHORT });
    assert((await ble.textContent()).includes('Signal -61 dBm'), `the Bluetooth card reads ${await ble.textContent()}`);
    await ble.getByRole('button', { name: 'Connect' }).click();
    await page.waitForFunction(() => window.__commands.some((c) => c.cmd === 'connect'), null, { timeout: SHORT });
    const target = (await sent('connect'))[0].args.target;
    assert(target.kind === 'ble' && target.id === '0A:1B:2C:3D:4E:5F', `connect sent ${JSON.stringify(target)}`);
    await page.locator('.radio-pill:not(.on)').waitFor();
    // The card's menu copies the port; Flash opens the flasher with that device chosen.
    await usb.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Copy port' }).waitFor();
    await page.keyboard.press('Escape');
    await usb.getByRole('button', { name: 'Flash' }).click();
    await page.getByTestId('flash-screen').waitFor();
    const chosen = await page.locator('input[name=flash-radio]:checked').evaluate((i) => i.closest('label').textContent);
    assert(chosen.includes('/dev/vantrel-devhost-none'), `the flasher chose ${chosen}`);
  });
});
