import { afterEach, describe, expect, it, vi } from 'vitest';
import { logFailure, setFailureLog } from './json';

// A failure nothing waits for is a line of the app log, said once while it repeats.
describe('the failure road', () => {
  afterEach(() => setFailureLog(null));
  it('writes what failed and why, once for the same failure in a row', () => {
    const lines: string[] = [];
    setFailureLog((l) => lines.push(l));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const poll = logFailure('reading the packet statistics');
    poll(new Error('No radio connected'));
    poll(new Error('No radio connected'));
    logFailure('marking the conversation read')('History closed');
    poll(new Error('No radio connected'));
    expect(lines).toEqual([
      'Reading the packet statistics failed: No radio connected',
      'Marking the conversation read failed: History closed',
      'Reading the packet statistics failed: No radio connected',
    ]);
    expect(warn).toHaveBeenCalledTimes(4);
    warn.mockRestore();
  });
});
