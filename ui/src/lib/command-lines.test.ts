import { describe, expect, it, vi } from 'vitest';
import { COPY_SECRETS_QUESTION, copyCommandLines } from './command-lines';

describe('copying command lines', () => {
  const masked = ["meshtastic --set security.private_key 'base64:<hidden>'", 'meshtastic --set lora.hop_limit 3'];
  const real = ['meshtastic --set security.private_key base64:c2VjcmV0', 'meshtastic --set lora.hop_limit 3'];

  it('copies lines without secrets as they are, without asking', async () => {
    const deps = { confirm: vi.fn(), reveal: vi.fn(), copy: vi.fn() };
    expect(await copyCommandLines(['meshtastic --reboot'], deps)).toBe(true);
    expect(deps.copy).toHaveBeenCalledWith('meshtastic --reboot');
    expect(deps.confirm).not.toHaveBeenCalled();
    expect(deps.reveal).not.toHaveBeenCalled();
  });

  it.each([
    [true, real.join('\n')],
    [false, null],
  ])('masked lines ask first (yes: %s) and never copy the mask', async (yes, copied) => {
    const deps = { confirm: vi.fn(() => yes), reveal: vi.fn(async () => real), copy: vi.fn() };
    expect(await copyCommandLines(masked, deps)).toBe(yes);
    expect(deps.confirm).toHaveBeenCalledWith(COPY_SECRETS_QUESTION);
    if (copied === null) {
      expect(deps.copy).not.toHaveBeenCalled();
      expect(deps.reveal).not.toHaveBeenCalled();
    } else {
      expect(deps.copy).toHaveBeenCalledWith(copied);
    }
  });

  it('copies nothing when the revealed lines still hold the mask', async () => {
    const deps = { confirm: vi.fn(() => true), reveal: vi.fn(async () => masked), copy: vi.fn() };
    expect(await copyCommandLines(masked, deps)).toBe(false);
    expect(deps.copy).not.toHaveBeenCalled();
  });
});
