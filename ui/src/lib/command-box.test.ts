import { describe, expect, it } from 'vitest';
import type { OutputLine } from './api';
import { emptyHistory, newer, older, runLine } from './command-box';

describe('the command box', () => {
  it('keeps one history entry for a line run twice, and walks it with Up and Down', async () => {
    const h = emptyHistory();
    const out: OutputLine[] = [];
    const run = async () => [{ level: 'info', text: 'ok' }] as OutputLine[];
    for (const line of ['--info', '  --nodes ', '--nodes', '--get lora']) await runLine(line, false, h, out, run);
    expect(h.entries).toEqual(['--get lora', '--nodes', '--info']);
    expect([older(h), older(h), older(h), older(h)]).toEqual(['--get lora', '--nodes', '--info', '--info']);
    expect([newer(h), newer(h), newer(h), newer(h)]).toEqual(['--nodes', '--get lora', '', '']);
    expect(h.pos).toBe(-1);
  });

  it('leaves the field alone on Up with no history', () => {
    const h = emptyHistory();
    expect(older(h)).toBeNull();
    expect(h.pos).toBe(-1);
  });

  it('echoes the line, then the answer or the failure as one error line; an empty line does nothing', async () => {
    const h = emptyHistory();
    const out: OutputLine[] = [];
    const calls: [string, boolean][] = [];
    await runLine('   ', false, h, out, async () => []);
    await runLine(' --set lora.hop_limit 4 ', true, h, out, async (line, dry) => {
      calls.push([line, dry]);
      return [{ level: 'did', text: 'Would do: set lora.hop_limit to 4' }];
    });
    await runLine('--info', false, h, out, async () => {
      throw new Error('No radio connected');
    });
    expect(calls).toEqual([['--set lora.hop_limit 4', true]]);
    expect(out).toEqual([
      { level: 'cmd', text: '(check) $ --set lora.hop_limit 4' },
      { level: 'did', text: 'Would do: set lora.hop_limit to 4' },
      { level: 'cmd', text: '$ --info' },
      { level: 'error', text: 'No radio connected' },
    ]);
  });
});
