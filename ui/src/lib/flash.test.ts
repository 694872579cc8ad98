import { describe, expect, it } from 'vitest';
import type { DeviceEntry } from './api';
import { chipFamily, detailLines, detectBoard, flashAllowed, pickerList, stepNews, stepStates, variantsFor, type Board } from './flash';

const HW: Board[] = [
  { hwModel: 4, hwModelSlug: 'TBEAM', platformioTarget: 'tbeam', architecture: 'esp32', displayName: 'LILYGO T-Beam', activelySupported: true },
  { hwModel: 9, hwModelSlug: 'RAK4631', platformioTarget: 'rak4631', architecture: 'nrf52840', displayName: 'RAK WisBlock 4631', activelySupported: true },
  { hwModel: 7, hwModelSlug: 'T_ECHO', platformioTarget: 't-echo', architecture: 'nrf52840', displayName: 'LILYGO T-Echo', activelySupported: false },
  { hwModel: 43, hwModelSlug: 'HELTEC_V3', platformioTarget: 'heltec-v3', architecture: 'esp32-s3', displayName: 'Heltec V3', activelySupported: true },
];
const serial = (extra: object): DeviceEntry => ({ kind: 'serial', key: 's1', port: '/dev/ttyUSB0', ...extra }) as DeviceEntry;
const drive = (extra: object): DeviceEntry => ({ kind: 'uf2Drive', key: 'd1', label: '', boardId: '', model: '', family: 'nrf52', ...extra }) as DeviceEntry;

describe('flash screen rules', () => {
  it.each([
    ['a Meshtastic answer by its build target', serial({ probe: { state: 'meshtastic', identity: { pioEnv: 'heltec-v3', hwModel: 'TBEAM' } } }), 'heltec-v3'],
    ['a Meshtastic answer by its board name', serial({ probe: { state: 'meshtastic', identity: { pioEnv: '', hwModel: 'TBEAM' } } }), 'tbeam'],
    ['a board seen earlier', serial({ probe: { state: 'noAnswer' }, known: { pioEnv: 'tbeam', hwModel: '' } }), 'tbeam'],
    ['a drive whose label holds a target', drive({ label: 'RAK4631 BOOT' }), 'rak4631'],
    ['a drive with only an ESP32 name', drive({ label: 'TBEAM' }), null],
    ['an unknown serial port', serial({ probe: { state: 'noAnswer' } }), null],
  ])('detects %s', (_, d, target) => {
    expect(detectBoard(d.key, [d], HW, null)?.platformioTarget ?? null).toBe(target);
  });

  it('takes the family from WiFi, Bluetooth or the device', () => {
    const d = serial({ guess: { family: 'rp2040' } });
    expect([chipFamily('wifi', []), chipFamily('bluetooth', []), chipFamily('s1', [d]), chipFamily('x', [d])]).toEqual(['esp32', 'nrf52', 'rp2040', 'unknown']);
  });

  it('lists the family\'s boards, supported first, matching the search', () => {
    expect(pickerList(HW, 'nrf52', '').map((b) => b.platformioTarget)).toEqual(['rak4631', 't-echo']);
    expect(pickerList(HW, 'unknown', 'HELTEC').map((b) => b.platformioTarget)).toEqual(['heltec-v3']);
  });

  it('offers the screen variants a release has for the board', () => {
    const t = (...boards: string[]) => boards.map((board) => ({ board, platform: 'esp32' }));
    expect(variantsFor('tbeam', t('tbeam'))?.map((v) => v[0])).toEqual(['']);
    expect(variantsFor('tbeam', t('tbeam', 'tbeam-tft'))?.map((v) => v[0])).toEqual(['', '-tft']);
    expect(variantsFor('tbeam', t('rak4631'))).toEqual([]);
    expect(variantsFor('tbeam', null)).toBeNull();
  });

  it('allows a flash only with everything it needs', () => {
    const d = serial({});
    const base = { key: 's1', devices: [d], tcpReady: false, source: 'release' as const, file: null, release: 'v2.7.15', board: HW[0], variants: null, mode: 'update' as const };
    expect(flashAllowed(base)).toBe(true);
    expect(flashAllowed({ ...base, variants: [] })).toBe(false);
    expect(flashAllowed({ ...base, board: null })).toBe(false);
    expect(flashAllowed({ ...base, source: 'file' })).toBe(false);
    expect(flashAllowed({ ...base, source: 'file', file: '/x.bin', board: null })).toBe(true);
    expect(flashAllowed({ ...base, key: 'bluetooth', mode: 'full' })).toBe(false);
    expect(flashAllowed({ ...base, key: 'wifi' })).toBe(false);
    const esp = drive({ family: 'esp32', key: 'd1' });
    expect(flashAllowed({ ...base, key: 'd1', devices: [esp] })).toBe(false);
  });

  it('reads the events as steps, a skipped backup "not needed"', () => {
    const ev = (stage: string, message = stage) => ({ stage, message });
    const running = stepStates([ev('prepare'), ev('bootloader'), ev('write')], false, false);
    expect(running.map((s) => s.state)).toEqual(['done', 'skipped', 'done', 'active', 'pending', 'pending']);
    const failed = stepStates([ev('prepare'), ev('manual')], false, true);
    expect(failed.map((s) => s.state)).toEqual(['done', 'skipped', 'failed', 'pending', 'pending', 'pending']);
    const done = stepStates([ev('prepare'), ev('write'), ev('verify'), ev('done')], true, false);
    expect(done.map((s) => s.state)).toEqual(['done', 'skipped', 'skipped', 'done', 'skipped', 'done']);
    expect([running, failed, done].map(stepNews)).toEqual(['Write firmware: in progress', 'Enter update mode: failed', '']);
    expect(detailLines([ev('write', 'Writing 10%'), ev('write', 'Writing 10%'), ev('write', 'Writing 20%')])).toEqual([
      '[write] Writing 10%',
      '[write] Writing 20%',
    ]);
  });
});
