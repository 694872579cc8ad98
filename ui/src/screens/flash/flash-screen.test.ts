// @vitest-environment happy-dom
// The Flash firmware screen against a stand-in core: a release flashed to a serial radio with
// its steps, progress bar and manual step to "Done", the erase question, and a release that has
// no build for the board.
import { flushSync, mount, unmount } from 'svelte';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import type { FlashRequest, FlashResult } from '../../lib/api';

const HW = [
  { hwModel: 43, hwModelSlug: 'HELTEC_V3', platformioTarget: 'heltec-v3', architecture: 'esp32-s3', displayName: 'Heltec V3', activelySupported: true },
];
const answers: Record<string, unknown> = {
  firmware_releases: { stable: [{ id: 'v2.7.15', title: '', pageUrl: null, releaseNotes: 'Fixes.' }, { id: 'v2.6.11', title: '', pageUrl: null, releaseNotes: null }], alpha: [] },
  release_targets: [{ board: 'heltec-v3', platform: 'esp32' }, { board: 'heltec-v3-tft', platform: 'esp32' }],
};
const asked: string[] = [];
let releasesFail = false;
const listeners = new Map<string, ((json: string) => void)[]>();
const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(JSON.stringify(payload)));

let stores: typeof import('../../lib/stores.svelte');
beforeAll(async () => {
  (window as any).__VANTREL_IPC__ = {
    invoke: async (name: string, args: string) => {
      asked.push(name);
      if (name === 'firmware_releases' && releasesFail) throw new Error('Could not fetch https://api.example/releases?per_page=100: HTTP 503 from https://api.example');
      if (name === 'release_targets' && JSON.parse(args).version !== 'v2.7.15') return JSON.stringify([{ board: 'rak4631', platform: 'nrf52' }]);
      if (!(name in answers)) throw new Error(`Command ${name} not found`);
      return JSON.stringify(answers[name]);
    },
    listen: (event: string, h: (json: string) => void) => {
      listeners.set(event, [...(listeners.get(event) ?? []), h]);
      return () => {};
    },
  };
  stores = await import('../../lib/stores.svelte');
  stores.radio.hardware = HW;
  stores.radio.devices = [
    {
      kind: 'serial',
      key: 'usb-1',
      port: '/dev/ttyUSB0',
      usb: null,
      guess: null,
      known: null,
      probe: { state: 'meshtastic', identity: { nodeNum: 1, nodeId: '!00000001', longName: 'Base', shortName: 'BASE', hwModel: 'HELTEC_V3', pioEnv: 'heltec-v3', firmware: '2.7.18' } },
    },
  ];
});

// Waits until `check` passes: the stand-in core answers at once, the screen a few turns later.
const until = (check: () => void) => vi.waitFor(check, { timeout: 20_000, interval: 5 });
const button = (root: Element, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

async function screen(flashStart: (req: FlashRequest) => Promise<FlashResult>) {
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount((await import('./FlashScreen.svelte')).default, { target, props: { flashStart } });
  await until(() => expect(target.querySelector('input[name=flash-radio]')).not.toBeNull());
  return { target, done: () => (unmount(app), target.remove()) };
}
// The release list is fetched only once the user asks for an official release.
async function chooseRelease(target: Element) {
  (target.querySelector('[role=radio][aria-checked]') as HTMLElement | null)?.ownerDocument;
  ([...target.querySelectorAll('[role=radio]')].find((b) => b.textContent?.trim() === 'Official release') as HTMLElement).click();
  await until(() => expect(target.querySelector('input[name=flash-release]:checked, [role=alert]')).not.toBeNull());
}

describe('flash screen', () => {
  it('asks the public release list only when an official release is chosen, and says plainly when it fails', async () => {
    asked.length = 0;
    releasesFail = true;
    const { target, done } = await screen(async () => ({}) as FlashResult);
    expect(asked).not.toContain('firmware_releases');
    await chooseRelease(target);
    expect(asked).toContain('firmware_releases');
    const alert = target.querySelector('[role=alert]')?.textContent ?? '';
    expect(alert).toBe("Couldn't load the release list. Check your internet connection, or use a file instead.");
    releasesFail = false;
    done();
  });

  it('flashes a release to the detected board and follows the events to "Done"', async () => {
    const sent: FlashRequest[] = [];
    let finish: (v: FlashResult) => void = () => {};
    const { target, done } = await screen((req) => (sent.push(req), new Promise((r) => (finish = r))));
    await chooseRelease(target);
    expect(target.querySelector('[data-testid=board-box]')?.textContent).toContain('Detected: Heltec V3');
    expect(target.textContent).toContain('recommended');
    // two builds for the board: the screen choice shows, and the touch one is sent when chosen
    const tft = [...target.querySelectorAll('input[name=flash-variant]')].find((i) => (i as HTMLInputElement).value === '-tft') as HTMLInputElement;
    tft.click();
    flushSync();
    button(target, 'Flash').click();
    await until(() => expect(sent).toHaveLength(1));
    expect(sent).toEqual([{ deviceKey: 'usb-1', source: { kind: 'release', version: 'v2.7.15' }, mode: 'update', backup: true, board: 'heltec-v3-tft', architecture: 'esp32-s3' }]);
    emit('flash', { stage: 'prepare', message: 'Downloading', percent: 40 });
    emit('flash', { stage: 'manual', message: 'Hold BOOT', instructions: ['Hold the BOOT button', 'Press RESET'] });
    await until(() => expect([...target.querySelectorAll('ol.list-decimal li')].map((l) => l.textContent)).toEqual(['Hold the BOOT button', 'Press RESET']));
    expect(target.querySelector('[role=progressbar] div')?.getAttribute('style')).toContain('width: 40%');
    emit('flash', { stage: 'write', message: 'Writing', percent: 90 });
    await until(() => expect(target.querySelector('ol.list-decimal')).toBeNull()); // a later step ends the manual one
    const state = (id: string) => target.querySelector(`[data-step=${id}]`)?.getAttribute('data-state');
    expect([state('prepare'), state('backup'), state('bootloader'), state('write'), state('verify')]).toEqual(['done', 'skipped', 'done', 'active', 'pending']);
    expect(target.querySelector('[data-step=backup]')?.textContent).toContain('Back up settings (not needed)');
    finish({ verifiedVersion: '2.7.15', note: null, backupPath: '/b/base.yaml' });
    await until(() => expect(target.querySelector('[data-testid=flash-done]')?.textContent).toContain('The radio is running Meshtastic 2.7.15.'));
    expect(target.textContent).toContain('Settings backup: /b/base.yaml');
    button(target, 'Flash another').click();
    await until(() => expect(button(target, 'Flash')).toBeTruthy());
    done();
  });

  it('asks before erasing, and shows a failure with a way back', async () => {
    const sent: unknown[] = [];
    const { target, done } = await screen(async (req) => {
      sent.push(req);
      throw new Error('A flash is already running');
    });
    await chooseRelease(target);
    (target.querySelector('input[name=flash-mode][value=full]') as HTMLInputElement).click();
    flushSync();
    button(target, 'Flash').click();
    flushSync();
    expect(target.textContent).toContain("Erase everything on this radio? Its keys and channels can't be recovered unless backed up.");
    button(target, 'Cancel').click();
    flushSync();
    expect(sent).toEqual([]);
    button(target, 'Flash').click();
    flushSync();
    button(target, 'Erase and install').click();
    await until(() => expect(target.querySelector('[data-testid=flash-failed]')?.textContent).toContain('A flash is already running'));
    button(target, 'Back').click();
    await until(() => expect(button(target, 'Flash')).toBeTruthy());
    done();
  });

  it('names the board a release has no build for, and keeps Flash off', async () => {
    const { target, done } = await screen(async () => null as unknown as FlashResult);
    await chooseRelease(target);
    const older = [...target.querySelectorAll('input[name=flash-release]')].find((i) => (i as HTMLInputElement).value === 'v2.6.11') as HTMLInputElement;
    older.click();
    await until(() => expect(target.textContent).toContain('This release has no build for Heltec V3. Choose another release.'));
    expect(button(target, 'Flash').disabled).toBe(true);
    done();
  });

  // The radio connected over the network: WiFi is its own choice only with firmware that takes an
  // update that way; Bluetooth there is some other nRF52 radio; neither road backs up, and the
  // dimmed backup says why.
  it('tells the connected radio from a Bluetooth one, and says why a wireless update takes no backup', async () => {
    const devices = stores.radio.devices;
    stores.radio.devices = [];
    stores.radio.target = { kind: 'tcp', host: '10.0.0.5', port: 4403 } as any;
    stores.radio.myInfo = { myNodeNum: 5 };
    stores.radio.nodes = { 5: { num: 5, user: { longName: 'Roof', hwModel: 'HELTEC_V3' } } } as any;
    stores.radio.phase = 'ready';
    try {
      stores.radio.metadata = { firmwareVersion: '2.7.15.abc' };
      let view = await screen(async () => null as unknown as FlashResult);
      expect(view.target.querySelector('input[name=flash-radio]:checked')).toBeNull();
      view.done();

      stores.radio.metadata = { firmwareVersion: '2.7.18.abc' };
      const sent: FlashRequest[] = [];
      view = await screen(async (req) => (sent.push(req), { verifiedVersion: null, note: null, backupPath: '/b/roof.yaml' }));
      const { target } = view;
      expect((target.querySelector('input[name=flash-radio]:checked') as HTMLInputElement)?.value).toBe('wifi');
      expect(target.querySelector('[data-testid=board-box]')?.textContent).toContain('Detected: Heltec V3');
      const backup = [...target.querySelectorAll('label')].find((l) => l.textContent?.includes("Back up this radio's settings first"))!;
      expect([backup.querySelector('input')!.disabled, backup.textContent?.includes('only over USB'), backup.textContent?.includes('running Meshtastic')]).toEqual([true, true, false]);

      (target.querySelector('input[name=flash-radio][value=bluetooth]') as HTMLInputElement).click();
      await until(() => expect(target.querySelector('[data-testid=board-box]')?.textContent).toContain("Which board is this? It's an nRF52840."));
      expect(backup.querySelector('input')!.disabled).toBe(true);

      (target.querySelector('input[name=flash-radio][value=wifi]') as HTMLInputElement).click();
      await chooseRelease(target);
      button(target, 'Flash').click();
      await until(() => expect(sent.map((r) => [r.deviceKey, r.backup])).toEqual([['wifi', false]]));
      view.done();
    } finally {
      stores.radio.devices = devices;
      stores.radio.phase = 'disconnected';
      stores.radio.target = null;
    }
  });
});
