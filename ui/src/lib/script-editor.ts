// The script editor's pure side: splitting a line into words, colouring it, and what to suggest at
// the cursor and how a chosen suggestion goes into the text.
import {
  ChannelFields,
  CheckPhrases,
  DurationChoices,
  EventPhrases,
  FillIns,
  OptionBySpelling,
  OptionReference,
  SchedulePhrases,
  ScriptSettings,
  ScriptWords,
  WEEKDAYS,
  scriptSetting,
  type OptionRef,
  type Phrase,
} from './script-ref';

export interface Token {
  text: string;
  start: number;
  quoted: boolean;
  closed: boolean; // a quoted word that has its closing quote
}

const BLANK = /\s/;

// Words of one line: double-quoted strings with backslash escapes, single-quoted strings (either
// may lack its closing quote), and runs of non-blank characters.
export function tokenizeLine(line: string): Token[] {
  const out: Token[] = [];
  let i = 0;
  while (i < line.length) {
    if (BLANK.test(line[i])) {
      i++;
      continue;
    }
    const start = i;
    const q = line[i];
    if (q === '"' || q === "'") {
      i++;
      let closed = false;
      while (i < line.length) {
        if (q === '"' && line[i] === '\\') i += 2;
        else if (line[i++] === q) {
          closed = true;
          break;
        }
      }
      i = Math.min(i, line.length);
      out.push({ text: line.slice(start, i), start, quoted: true, closed });
    } else {
      while (i < line.length && !BLANK.test(line[i])) i++;
      out.push({ text: line.slice(start, i), start, quoted: false, closed: false });
    }
  }
  return out;
}

// The option an option word names: an exact spelling, else the one option a prefix fits.
export function findOption(word: string): OptionRef | undefined {
  const eq = word.indexOf('=');
  const name = eq < 0 ? word : word.slice(0, eq);
  const exact = OptionBySpelling.get(name);
  if (exact) return exact;
  const fits = OptionReference.filter((o) => o.names.some((n) => n.startsWith(name)));
  return fits.length === 1 ? fits[0] : undefined;
}

export type ColourClass =
  | 'comment'
  | 'kw'
  | 'kw2'
  | 'cmd'
  | 'opt'
  | 'optSet'
  | 'optDanger'
  | 'optBad'
  | 'str'
  | 'var'
  | 'node'
  | 'num'
  | 'plain';

export function optionClass(word: string): ColourClass {
  const o = findOption(word);
  if (!o || o.status === 'notYet') return 'optBad';
  if (o.kind === 'danger') return 'optDanger';
  if (o.kind === 'settings') return 'optSet';
  return 'opt';
}

export const LEADING_KEYWORDS = new Set(['when', 'every', 'at', 'if', 'else', 'wait', 'log', 'say', 'stop']);
const SECOND_KEYWORDS = new Set([
  ...'message messages on in from contains containing node silent for battery of below above appears direct day and or not between time heard within a an new any connected disconnected at channel if'.split(
    ' ',
  ),
  ...WEEKDAYS,
  ...WEEKDAYS.map((d) => `${d}s`),
]);
const NUMBER_WORD =
  /^(\d+(\.\d+)?(s|m|h|d|%|sec|min|secs|mins|hour|hours|day|days|second|seconds|minute|minutes)?|\d{1,2}(:\d\d)?(am|pm)?)$/i;
const NODE_WORD = /^(![0-9a-f]{1,8}|\^all)$/i;
const PLACEHOLDER = /\{[a-z_]+\}/g;

export interface Piece {
  from: number;
  to: number;
  cls: ColourClass;
}

// A word's pieces: its placeholders as var, the rest in the given class.
function withPlaceholders(text: string, at: number, rest: ColourClass, out: Piece[]) {
  let last = 0;
  for (const m of text.matchAll(PLACEHOLDER)) {
    if (m.index > last) out.push({ from: at + last, to: at + m.index, cls: rest });
    out.push({ from: at + m.index, to: at + m.index + m[0].length, cls: 'var' });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ from: at + last, to: at + text.length, cls: rest });
}

// The colour pieces of one line, covering it from start to end.
export function highlightLine(line: string): Piece[] {
  if (line.trimStart().startsWith('#')) return [{ from: 0, to: line.length, cls: 'comment' }];
  const words = tokenizeLine(line);
  if (words.length === 0) return [{ from: 0, to: line.length, cls: 'plain' }];
  const first = words[0].text.toLowerCase();
  const textLine = first === 'log' || first === 'say';
  const keywordLine = LEADING_KEYWORDS.has(first);
  const out: Piece[] = [];
  let at = 0;
  words.forEach((w, i) => {
    if (w.start > at) out.push({ from: at, to: w.start, cls: 'plain' });
    at = w.start + w.text.length;
    if (i === 0) {
      const cls: ColourClass = keywordLine
        ? 'kw'
        : first === 'meshtastic' || first === 'vantrel'
          ? 'cmd'
          : w.text.startsWith('-')
            ? optionClass(w.text)
            : 'plain';
      out.push({ from: w.start, to: at, cls });
    } else if (textLine) withPlaceholders(w.text, w.start, 'plain', out);
    else if (w.quoted) withPlaceholders(w.text, w.start, 'str', out);
    else if (w.text.startsWith('--')) out.push({ from: w.start, to: at, cls: optionClass(w.text) });
    else if (NODE_WORD.test(w.text)) out.push({ from: w.start, to: at, cls: 'node' });
    else if (keywordLine && SECOND_KEYWORDS.has(w.text.toLowerCase())) out.push({ from: w.start, to: at, cls: 'kw2' });
    else if (NUMBER_WORD.test(w.text)) out.push({ from: w.start, to: at, cls: 'num' });
    else withPlaceholders(w.text, w.start, 'plain', out);
  });
  if (at < line.length) out.push({ from: at, to: line.length, cls: 'plain' });
  return out;
}

export interface Suggestion {
  label: string;
  insert: string;
  detail: string;
  tag?: string;
  space?: boolean; // true: a space follows; false: never; absent: by the insert (see applySuggestion)
}

export interface SuggestResult {
  from: number;
  to: number;
  typed: string;
  items: Suggestion[];
}

export interface SuggestContext {
  nodes: { id: string; name: string }[];
  channels: { index: number; name: string }[];
}

export const MAX_SUGGESTIONS = 60;

// Items starting with the typed word first, then those containing it; at most 60.
export function rankSuggestions(items: readonly Suggestion[], typed: string): Suggestion[] {
  if (typed === '') return items.slice(0, MAX_SUGGESTIONS);
  const t = typed.toLowerCase();
  const starts: Suggestion[] = [];
  const contains: Suggestion[] = [];
  for (const s of items) {
    if (s.label.toLowerCase().startsWith(t) || s.insert.toLowerCase().startsWith(t)) starts.push(s);
    else if (s.label.toLowerCase().includes(t) || s.detail.toLowerCase().includes(t)) contains.push(s);
  }
  return [...starts, ...contains].slice(0, MAX_SUGGESTIONS);
}

const phrases = (list: readonly Phrase[], tag?: string): Suggestion[] =>
  list.map((p) => ({ label: p.insert, insert: p.insert, detail: p.about, tag }));
const plain = (insert: string, detail: string, tag?: string): Suggestion => ({ label: insert, insert, detail, tag });
const durations = (detail: string) => DurationChoices.map((d) => plain(d, detail));
const booleans = () => [plain('true', 'On'), plain('false', 'Off')];

function nodeItems(ctx: SuggestContext): Suggestion[] {
  return ctx.nodes.map((n) => ({ label: n.id, insert: n.id, detail: n.name, tag: 'node', space: true }));
}
const channelsByName = (ctx: SuggestContext) =>
  ctx.channels.map((c) => plain(`"${c.name}"`, `Channel ${c.index}`, 'channel'));
const channelsByIndex = (ctx: SuggestContext) => ctx.channels.map((c) => plain(String(c.index), c.name, 'channel'));

function optionTag(o: OptionRef): string | undefined {
  if (o.status === 'notYet') return 'not yet';
  if (o.status === 'vantrelOnly') return 'vantrel only';
  if (o.status === 'noEffect') return 'no effect';
  if (o.kind === 'danger') return 'restart/reset';
  if (o.kind === 'settings') return 'settings';
  return undefined;
}

// Every option a script may name (the connection ones never: the program holds the connection).
export const OptionSuggestions: readonly Suggestion[] = OptionReference.filter((o) => o.status !== 'connection').map(
  (o) => ({
    label: o.takes ? `${o.names[0]} ${o.takes}` : o.names[0],
    insert: o.names[0],
    detail: o.help,
    tag: optionTag(o),
    space: true,
  }),
);

const SettingSuggestions: readonly Suggestion[] = ScriptSettings.map((f) =>
  plain(f.path, `${f.sectionLabel} › ${f.label}${f.help ? `: ${f.help}` : ''}`),
);

function settingValues(name: string): Suggestion[] {
  const f = scriptSetting(name);
  if (!f) return [];
  if (f.type === 'bool') return booleans();
  return f.choices.map((c) =>
    plain(c.name, c.help && c.help.toLowerCase() !== c.label.toLowerCase() ? `${c.label}: ${c.help}` : c.label),
  );
}

const scriptWordItems: readonly Suggestion[] = ScriptWords.map((w) => ({
  label: w.word,
  insert: w.word,
  detail: w.about,
  tag: w.word === 'meshtastic' ? 'command' : 'word',
  space: w.word !== 'stop',
}));

function afterWhen(w: string[], ctx: SuggestContext): Suggestion[] {
  const L = w[w.length - 1];
  const P = w[w.length - 2];
  if (w.length === 1) return phrases(EventPhrases, 'event');
  if (L === 'on' || L === 'in') return channelsByName(ctx);
  if (L === 'from' || L === 'of' || (L === 'node' && w.length === 2)) return nodeItems(ctx);
  if (P === 'node')
    return [plain('appears', 'Heard for the first time'), plain('silent for ', 'Not heard for a while: silent for 2h')];
  if (L === 'for') return durations('How long');
  if (P === 'of' && w[w.length - 3] === 'battery') return [plain('below ', 'below 30')];
  if (w.includes('message') || w.includes('messages'))
    return [plain('on ', 'On a channel'), plain('from ', 'From a node'), plain(EventPhrases[3].insert, 'Containing some text')];
  return [];
}

function afterIf(w: string[], ctx: SuggestContext): Suggestion[] {
  const L = w[w.length - 1];
  const P = w[w.length - 2];
  if (w.length === 1 || L === 'and' || L === 'or' || L === 'not') return phrases(CheckPhrases, 'check');
  if (L === 'of' || (L === 'node' && P !== 'message')) return nodeItems(ctx);
  if (P === 'of') return [plain('below ', 'below 30'), plain('above ', 'above 80')];
  if (P === 'node') return [plain('heard within ', 'heard within 1h'), plain('silent for ', 'silent for 2h')];
  if (L === 'within' || L === 'for') return durations('How long');
  if (L === 'from') return nodeItems(ctx);
  if (L === 'on') return channelsByIndex(ctx);
  return [];
}

// A command line: what the option being written takes next.
function afterCommand(earlier: Token[], typed: string, ctx: SuggestContext, asked: boolean): readonly Suggestion[] {
  let option: OptionRef | undefined;
  let seen = false;
  let values: string[] = [];
  for (const { text } of earlier) {
    if (text.startsWith('--')) {
      seen = true;
      option = findOption(text);
      const eq = text.indexOf('=');
      values = eq < 0 ? [] : [text.slice(eq + 1)];
    } else if (seen) values.push(text);
  }
  const key = option?.dest;
  const n = values.length;
  if ((key === 'set' || key === 'get') && n === 0) return SettingSuggestions;
  if (key === 'set' && n === 1) return settingValues(values[0]);
  if (key === 'ch_set' && n === 0) return phrases(ChannelFields, 'channel');
  if (key === 'ch_set' && n === 1) {
    if (values[0] === 'psk') return ['random', 'none', 'default', 'simple1'].map((k) => plain(k, 'Channel key'));
    if (/(enabled|muted)$/.test(values[0])) return booleans();
    return [];
  }
  if (key === 'ch_index' && n === 0) return channelsByIndex(ctx);
  if (option && n === 0 && (/node|dest/i.test(`${option.takes ?? ''} ${option.dest}`) || key === 'traceroute'))
    return nodeItems(ctx);
  const something = typed !== '' || asked;
  if ((option && !option.takes && something) || (!option && something) || (option && asked)) return OptionSuggestions;
  return [];
}

function offered(ctx: SuggestContext, asked: boolean, words: Token[], typed: string): readonly Suggestion[] {
  const earlier = typed === '' ? words : words.slice(0, -1);
  if (earlier.length === 0) {
    if (typed === '' && !asked) return [];
    return typed.startsWith('-') ? OptionSuggestions : scriptWordItems;
  }
  const low = earlier.map((t) => t.text.toLowerCase());
  const F = low[0];
  if (F === 'when') return afterWhen(low[1] === 'a' || low[1] === 'an' ? low.slice(1) : low, ctx);
  if (F === 'every') return low.length === 1 ? phrases(SchedulePhrases, 'schedule') : [];
  if (F === 'wait') return low.length === 1 ? durations('How long to pause') : [];
  if (F === 'if') return afterIf(low, ctx);
  if (F === 'else' && low[1] === 'if') return afterIf(low.slice(1), ctx);
  if (F === 'else' && low.length === 1) return [plain('if ', 'else if <check>')];
  if (F === 'log' || F === 'say' || F === 'stop' || F === 'at') return [];
  if (typed.startsWith('-')) return OptionSuggestions;
  return afterCommand(earlier, typed, ctx, asked);
}

// What may be written at the cursor, or null for nothing to offer.
export function suggestAt(text: string, pos: number, ctx: SuggestContext, asked: boolean): SuggestResult | null {
  const lineStart = text.lastIndexOf('\n', pos - 1) + 1;
  const before = text.slice(lineStart, pos);
  if (before.trimStart().startsWith('#')) return null;
  const fill = /\{[a-z_]*$/.exec(before);
  if (fill) {
    const items = rankSuggestions(phrases(FillIns, 'fills in'), fill[0]);
    return items.length ? { from: lineStart + fill.index, to: pos, typed: fill[0], items } : null;
  }
  const words = tokenizeLine(before);
  const last = words[words.length - 1];
  const endsBlank = before === '' || BLANK.test(before[before.length - 1]);
  // An open quote runs to the cursor: inside a text, nothing is offered.
  if (last?.quoted && !last.closed) return null;
  const typed = endsBlank || !last ? '' : last.text;
  const items = rankSuggestions(offered(ctx, asked, words, typed), typed);
  return items.length ? { from: pos - typed.length, to: pos, typed, items } : null;
}

// Whether a result is worth a list: not when its only item is what is typed already.
export function worthShowing(r: SuggestResult | null): r is SuggestResult {
  return r !== null && !(r.items.length === 1 && r.items[0].insert === r.typed);
}

export interface Edit {
  text: string; // the whole new text
  cursor: number;
}

const SPACED = /^(--|when|every|if|wait|log|meshtastic)/;

// Puts a chosen suggestion in place of the typed word, with a following space where it belongs.
export function applySuggestion(text: string, result: SuggestResult, item: Suggestion): Edit {
  const after = text.slice(result.to);
  const noSpace =
    item.space === false ||
    item.insert.endsWith(' ') ||
    item.insert.endsWith('=') ||
    /^[ \t]/.test(after) ||
    (item.space === undefined && !SPACED.test(item.insert));
  const insert = noSpace ? item.insert : `${item.insert} `;
  const cursor = result.from + (item.insert.endsWith('""') ? item.insert.length - 1 : insert.length);
  return { text: text.slice(0, result.from) + insert + after, cursor };
}

// What Enter inserts: a line feed and the line's indent, two spaces deeper after when/every/at/if/else.
export function enterText(lineBeforeCursor: string): string {
  const indent = /^[ \t]*/.exec(lineBeforeCursor)![0];
  const opens = /^[ \t]*(when|every|at|if|else)(?=\s|$)/i.test(lineBeforeCursor);
  return `\n${indent}${opens ? '  ' : ''}`;
}

// The reference panel's insertion at the cursor: in place of the selection, after a space unless the
// line before is blank or already ends with one.
export function insertAtCursor(text: string, from: number, to: number, insert: string): Edit {
  const lineBefore = text.slice(text.lastIndexOf('\n', from - 1) + 1, from);
  const space = from > 0 && lineBefore.trim() !== '' && !/\s$/.test(lineBefore);
  const piece = (space ? ' ' : '') + insert;
  return { text: text.slice(0, from) + piece + text.slice(to), cursor: from + piece.length };
}
