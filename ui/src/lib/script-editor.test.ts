import { describe, expect, it } from 'vitest';
import {
  applySuggestion,
  enterText,
  findOption,
  highlightLine,
  insertAtCursor,
  optionClass,
  rankSuggestions,
  suggestAt,
  tokenizeLine,
  worthShowing,
  type Suggestion,
} from './script-editor';
import { ScriptSettings } from './script-ref';

const ctx = {
  nodes: [
    { id: '!a3f2c19e', name: 'Rooftop 1' },
    { id: '!0000beef', name: 'Base' },
  ],
  channels: [
    { index: 0, name: 'LongFast' },
    { index: 1, name: 'Storm Ops' },
  ],
};

// A line's colours written out: "kw:when plain:  kw2:message".
const colours = (line: string) =>
  highlightLine(line)
    .filter((p) => p.to > p.from && line.slice(p.from, p.to).trim() !== '')
    .map((p) => `${p.cls}:${line.slice(p.from, p.to)}`)
    .join(' ');

// Suggestions with the cursor at "|" (or at the end).
const at = (text: string, asked = false) => {
  const pos = text.includes('|') ? text.indexOf('|') : text.length;
  return suggestAt(text.replace('|', ''), pos, ctx, asked);
};
const inserts = (text: string, asked = false) => at(text, asked)?.items.map((i) => i.insert) ?? null;

describe('tokenizeLine', () => {
  it.each([
    ['  when message', [['when', 2, false], ['message', 7, false]]],
    ['log "a \\" b" c', [['log', 0, false], ['"a \\" b"', 4, true], ['c', 13, false]]],
    ["--set 'x y", [['--set', 0, false], ["'x y", 6, true]]],
    ['"open', [['"open', 0, true]]],
    ['', []],
  ])('%j', (line, words) => {
    expect(tokenizeLine(line).map((t) => [t.text, t.start, t.quoted])).toEqual(words);
  });
});

describe('option lookup and colour', () => {
  it.each([
    ['--ch', 'optBad'], // several options start so
    ['--ch-ind', 'opt'],
    ['--seriallog', 'optBad'], // not yet
    ['--reboot', 'optDanger'],
    ['--set-owner', 'optSet'], // exact, though --set-owner-short starts so too
    ['--set=lora.region', 'optSet'],
    ['--sendt', 'opt'],
    ['--nosuch', 'optBad'],
    ['--help', 'optBad'],
  ])('%s is %s', (word, cls) => {
    expect(optionClass(word)).toBe(cls);
  });

  it('takes a prefix only when it fits one option', () => {
    expect(findOption('--set-is-unmessag')?.dest).toBe('set_is_unmessageable');
    expect(findOption('--factory')).toBeUndefined();
    expect(findOption('--inf')?.dest).toBe('info');
  });
});

describe('highlightLine', () => {
  it.each([
    ['  # meshtastic --reboot', 'comment:  # meshtastic --reboot'],
    ['when message on "Storm Ops" contains "status"', 'kw:when kw2:message kw2:on str:"Storm Ops" kw2:contains str:"status"'],
    ['WHEN Node !A3F2C19E silent for 2h', 'kw:WHEN kw2:Node node:!A3F2C19E kw2:silent kw2:for num:2h'],
    ['  meshtastic --sendtext "Base OK at {time}" --ch-index 1', 'cmd:meshtastic opt:--sendtext str:"Base OK at  var:{time} str:" opt:--ch-index num:1'],
    ['log New node: {node} "on" --reboot', 'kw:log plain:New plain:node: var:{node} plain:"on" plain:--reboot'],
    ['--reboot --dest ^all', 'optDanger:--reboot opt:--dest node:^all'],
    ['every monday at 9:00am', 'kw:every kw2:monday kw2:at num:9:00am'],
    ['wait 1.5minutes 90s 7', 'kw:wait num:1.5minutes num:90s num:7'],
    ['meshtastic --sendtext on {sender}!', 'cmd:meshtastic opt:--sendtext plain:on var:{sender} plain:!'],
    ['if battery of !a3f2c19e below 30%', 'kw:if kw2:battery kw2:of node:!a3f2c19e kw2:below num:30%'],
    ['x !123456789', 'plain:x plain:!123456789'],
  ])('%s', (line, expected) => {
    expect(colours(line)).toBe(expected);
  });

  it('covers the whole line, blanks included', () => {
    const line = '  when  message ';
    const pieces = highlightLine(line);
    expect(pieces.map((p) => line.slice(p.from, p.to)).join('')).toBe(line);
    expect(pieces.every((p, i) => i === 0 || p.from === pieces[i - 1].to)).toBe(true);
  });
});

describe('suggestAt', () => {
  it('offers every setting after --set, and a setting\'s choices after its path', () => {
    expect(at('meshtastic --set ')?.items).toHaveLength(60);
    const paths = suggestAt('--set ', 6, ctx, false);
    expect(paths?.items[0].insert).toBe(ScriptSettings[0].path);
    expect(inserts('meshtastic --set lora.region ')).toContain('EU_868');
    expect(inserts('meshtastic --set lora.region E')?.[0]).toMatch(/^EU_/);
    expect(inserts('meshtastic --set lora.hopLimit ')).toBeNull();
    expect(inserts('--set bluetooth.enabled ')).toEqual(['true', 'false']);
    expect(inserts('--set=bluetooth.enabled ')).toEqual(['true', 'false']);
    expect(inserts('--set bluetooth.enabled true ')).toBeNull();
  });

  it.each([
    ['when ', 'message', 10],
    ['when a ', 'message', 10],
    ['if ', 'battery of ', 7],
    ['if battery of !a3f2c19e below 30 and ', 'battery of ', 7],
    ['every ', 'day at 20:00', 14],
    ['wait ', '30s', 10],
    ['log Hi {', '{sender}', 10],
    ['meshtastic --sendtext "Hello {s', '{sender}', 2],
    ['meshtastic --ch-set ', 'name', 6],
    ['meshtastic --ch-set psk ', 'random', 4],
    ['--ch-set uplink_enabled ', 'true', 2],
    ['meshtastic --ch-index ', '0', 2],
    ['meshtastic --dest ', '!a3f2c19e', 2],
    ['meshtastic --remove-node ', '!a3f2c19e', 2],
    ['when message on ', '"LongFast"', 2],
    ['if message on ', '0', 2],
    ['when message from ', '!a3f2c19e', 2],
    ['when node ', '!a3f2c19e', 2],
    ['when node !a3f2c19e ', 'appears', 2],
    ['when node !a3f2c19e silent for ', '30s', 10],
    ['when battery of !a3f2c19e ', 'below ', 1],
    ['when message ', 'on ', 3],
    ['if node !a3f2c19e ', 'heard within ', 2],
    ['if battery of !a3f2c19e ', 'below ', 2],
    ['else ', 'if ', 1],
    ['else if ', 'battery of ', 7],
    ['w', 'when', 6], // when and wait, then the words whose about holds a "w"
    ['me', 'meshtastic', 3],
  ])('%j offers %j first of %i', (text, first, count) => {
    const got = inserts(text);
    expect(got?.[0]).toBe(first);
    expect(got).toHaveLength(count);
  });

  it.each([
    ['# when '],
    ['meshtastic --sendtext "Hello the'],
    ['meshtastic --sendtext "Hello '],
    ['log "{x} '],
    [''],
    ['at '],
    ['stop '],
    ['meshtastic '],
    ['meshtastic --sendtext '],
    ['meshtastic --set lora.region EU_868 '],
    ['when connected '],
  ])('%j offers nothing', (text) => {
    expect(at(text)).toBeNull();
  });

  it('offers the options when a word starts with "-" or when asked', () => {
    const opts = at('meshtastic --re');
    expect(opts?.from).toBe(11);
    expect(opts?.typed).toBe('--re');
    expect(opts?.items.map((i) => i.label).slice(0, 3)).toEqual(['--remove-position', '--request-telemetry TYPE', '--request-position']);
    const all = inserts('-')!;
    expect(all).toHaveLength(60);
    expect(all).not.toContain('--port');
    expect(inserts('meshtastic --info ', true)?.[0]).toBe('--version');
    expect(inserts('meshtastic --info x')?.length).toBeGreaterThan(0);
    expect(at('', true)?.items.map((i) => i.tag)).toEqual(['command', ...Array(8).fill('word')]);
    const seriallog = at('--serial')!.items.find((i) => i.insert === '--seriallog');
    expect(seriallog?.tag).toBe('not yet');
    expect(at('--rebo')!.items[0].tag).toBe('restart/reset');
    expect(at('--set-own')!.items[0].tag).toBe('settings');
  });
});

describe('rankSuggestions', () => {
  const item = (label: string, detail = '', insert = label): Suggestion => ({ label, insert, detail });
  it('puts the starts first, then what contains the word, in list order, at most 60', () => {
    const items = [item('alpha', 'has BE in it'), item('beta'), item('gamma', 'nothing'), item('x', '', 'Bee'), item('abe')];
    expect(rankSuggestions(items, 'be').map((i) => i.insert)).toEqual(['beta', 'Bee', 'alpha', 'abe']);
    const many = Array.from({ length: 80 }, (_, i) => item(`n${i}`));
    expect(rankSuggestions(many, '')).toHaveLength(60);
    expect(rankSuggestions(many, 'n1')).toHaveLength(11);
  });

  it('shows no list for a single item that is already typed', () => {
    expect(worthShowing(at('meshtastic --set bluetooth.enabled tru'))).toBe(true);
    expect(worthShowing(suggestAt('wait 30s', 8, ctx, false))).toBe(false);
    expect(worthShowing(null)).toBe(false);
  });
});

describe('inserting', () => {
  // The text with "|" at the cursor after choosing the item whose insert is given.
  const choose = (text: string, insert: string) => {
    const pos = text.indexOf('|');
    const plainText = text.replace('|', '');
    const r = suggestAt(plainText, pos, ctx, true)!;
    const item = r.items.find((i) => i.insert === insert)!;
    const e = applySuggestion(plainText, r, item);
    return e.text.slice(0, e.cursor) + '|' + e.text.slice(e.cursor);
  };
  it.each([
    ['meshtastic --sendt|', '--sendtext', 'meshtastic --sendtext |'],
    ['meshtastic --sendt| "x"', '--sendtext', 'meshtastic --sendtext| "x"'],
    ['meshtastic --info|\nwait 2m', '--info', 'meshtastic --info |\nwait 2m'],
    ['wh|', 'when', 'when |'],
    ['st|', 'stop', 'stop|'],
    ['when |', 'message contains ""', 'when message contains "|"'],
    ['when |', 'message on ', 'when message on |'],
    ['when |', 'message', 'when message|'],
    ['wait |', '2m', 'wait 2m|'],
    ['log {se|', '{sender_id}', 'log {sender_id}|'],
    ['meshtastic --dest |', '!0000beef', 'meshtastic --dest !0000beef |'],
    ['meshtastic --set lora.reg|', 'lora.region', 'meshtastic --set lora.region|'],
  ])('%j with %j gives %j', (text, insert, expected) => {
    expect(choose(text, insert)).toBe(expected);
  });

  it.each([
    ['    meshtastic --info', '\n    '],
    ['when message', '\n  '],
    ['  if battery of !a below 30', '\n    '],
    ['ELSE', '\n  '],
    ['  whenever', '\n  '],
    ['at 8:00', '\n  '],
    ['', '\n'],
  ])('Enter after %j inserts %j', (line, text) => {
    expect(enterText(line)).toBe(text);
  });

  it.each([
    ['when message|', 'on', 'when message on|'],
    ['when message |', 'on', 'when message on|'],
    ['  |', 'log x', '  log x|'],
    ['|', 'stop', 'stop|'],
    ['wait 2m\n|', 'stop', 'wait 2m\nstop|'],
    ['meshtastic [--info] x', '--nodes', 'meshtastic --nodes| x'],
  ])('the panel inserts into %j', (text, insert, expected) => {
    const from = text.includes('[') ? text.indexOf('[') : text.indexOf('|');
    const to = text.includes(']') ? text.indexOf(']') - 1 : from;
    const clean = text.replace(/[[\]|]/g, '');
    const e = insertAtCursor(clean, from, to, insert);
    expect(e.text.slice(0, e.cursor) + '|' + e.text.slice(e.cursor)).toBe(expected);
  });
});
