// What a script may say: the command-line options with what each needs and how far Vantrel
// supports it, the script language's words and phrases, and the fill-ins. The script editor's
// colours and suggestions and the reference panel all read these tables.

import { FIELDS, type SettingField } from './settings';

// "settings" needs the script permission Change settings; "danger" needs Restart, reset or remove.
export type OptionKind = 'settings' | 'danger' | 'other';
export type OptionStatus = 'ok' | 'connection' | 'noEffect' | 'notYet' | 'vantrelOnly';

export interface OptionRef {
  names: string[]; // the first is the main spelling
  dest: string;
  group: string;
  help: string;
  takes: string | null; // the value's name, none for a flag
  kind: OptionKind;
  status: OptionStatus;
}

// The option's key: the main spelling without its hyphens, "-" turned into "_"; --subnet keeps tunnel_net.
function destOf(main: string): string {
  return main === '--subnet' ? 'tunnel_net' : main.replace(/^-+/, '').replaceAll('-', '_');
}

type Row = [names: string | string[], takes: string | null, kind: OptionKind, status: OptionStatus, help: string];

function group(name: string, rows: Row[]): OptionRef[] {
  return rows.map(([names, takes, kind, status, help]) => {
    const list = typeof names === 'string' ? [names] : names;
    return { names: list, dest: destOf(list[0]), group: name, help, takes, kind, status };
  });
}

const PRESET = (name: string, what: string): Row => [
  `--ch-${name}`,
  null,
  'settings',
  'ok',
  `Switch the radio to the ${what} modem preset.`,
];
const NODE = '!xxxxxxxx';

export const OptionReference: readonly OptionRef[] = [
  ...group('Help', [
    ['--version', null, 'other', 'ok', 'Show the version of the command line.'],
    ['--support', null, 'other', 'ok', 'Show the details worth giving when asking for help: versions, system and radio.'],
  ]),
  ...group('Connection', [
    [['--port', '--serial'], 'PORT', 'other', 'connection', 'Connect to the radio on this serial port.'],
    [['--host', '--tcp'], 'HOST[:PORT]', 'other', 'connection', 'Connect to the radio over the network at this address.'],
    ['--ble', 'BLE', 'other', 'connection', 'Connect to the radio over Bluetooth, by its name or address.'],
    ['--ble-scan', null, 'other', 'connection', 'List the radios that can be reached over Bluetooth.'],
  ]),
  ...group('Selection', [
    ['--dest', NODE, 'other', 'ok', 'The node the command is for (its !id); without it, the connected radio.'],
    ['--ch-index', 'INDEX', 'other', 'ok', 'The channel to use, by its number (0 is the primary channel).'],
  ]),
  ...group('Import/Export', [
    [['--configure', '--import-config'], 'CONFIGURE', 'settings', 'ok', 'Apply the settings in a configuration file (YAML) to the radio.'],
    ['--export-config', 'FILE', 'other', 'ok', 'Write the radio\'s settings as a configuration file (YAML), or print them without a file name.'],
    ['--export-format', 'EXPORT_FORMAT', 'other', 'noEffect', 'The format of the exported settings; the export is always YAML.'],
  ]),
  ...group('Configuration', [
    ['--get', 'FIELD', 'other', 'ok', 'Show the value of a setting, such as lora.region, or of a whole section.'],
    ['--set', 'FIELD VALUE', 'settings', 'ok', 'Change a setting, such as lora.hop_limit 4.'],
    ['--begin-edit', null, 'other', 'noEffect', 'Start a batch of changes; changes are always sent together here.'],
    ['--commit-edit', null, 'other', 'noEffect', 'Finish a batch of changes; changes are always sent together here.'],
    ['--get-canned-message', null, 'other', 'ok', 'Show the radio\'s canned messages.'],
    ['--set-canned-message', 'SET_CANNED_MESSAGE', 'settings', 'ok', 'Set the radio\'s canned messages, separated by "|".'],
    ['--get-ringtone', null, 'other', 'ok', 'Show the radio\'s ringtone.'],
    ['--set-ringtone', 'RINGTONE', 'settings', 'ok', 'Set the radio\'s ringtone (an RTTTL tune).'],
    PRESET('vlongslow', 'Very long range, slow'),
    PRESET('longslow', 'Long range, slow'),
    [['--ch-longmod', '--ch-longmoderate'], null, 'settings', 'ok', 'Switch the radio to the Long range, moderate modem preset.'],
    PRESET('longfast', 'Long range, fast'),
    PRESET('longturbo', 'Long range, turbo'),
    PRESET('medslow', 'Medium range, slow'),
    PRESET('medfast', 'Medium range, fast'),
    PRESET('shortslow', 'Short range, slow'),
    PRESET('shortfast', 'Short range, fast'),
    PRESET('shortturbo', 'Short range, turbo'),
    ['--set-owner', 'SET_OWNER', 'settings', 'ok', 'Set the radio\'s long name.'],
    ['--set-owner-short', 'SET_OWNER_SHORT', 'settings', 'ok', 'Set the radio\'s short name (up to four characters).'],
    ['--set-ham', 'SET_HAM', 'settings', 'ok', 'Set a licensed (ham) call sign as the long name; this turns encryption off.'],
    [['--set-is-unmessageable', '--set-is-unmessagable'], 'SET_IS_UNMESSAGEABLE', 'settings', 'ok', 'Mark the radio as one that can\'t be messaged (true or false).'],
    [['--ch-set-url', '--seturl'], 'URL', 'settings', 'ok', 'Replace every channel (and the LoRa settings) with those of a channel link.'],
    ['--ch-add-url', 'URL', 'settings', 'ok', 'Add the channels of a channel link to the ones the radio has.'],
  ]),
  ...group('Position Configuration', [
    ['--setalt', 'SETALT', 'settings', 'ok', 'Set a fixed altitude in metres.'],
    ['--setlat', 'SETLAT', 'settings', 'ok', 'Set a fixed latitude in degrees.'],
    ['--setlon', 'SETLON', 'settings', 'ok', 'Set a fixed longitude in degrees.'],
    ['--remove-position', null, 'settings', 'ok', 'Clear the fixed position.'],
    ['--pos-fields', 'POS_FIELDS', 'other', 'ok', 'Choose which details position reports carry, or show them when no field is named.'],
  ]),
  ...group('Channel Configuration', [
    ['--ch-add', 'CH_ADD', 'settings', 'ok', 'Add a secondary channel with this name.'],
    ['--ch-del', null, 'settings', 'ok', 'Delete the channel chosen with --ch-index.'],
    ['--ch-set', 'FIELD VALUE', 'settings', 'ok', 'Change a field of the channel chosen with --ch-index, such as name or psk.'],
    ['--channel-fetch-attempts', 'ATTEMPTS', 'other', 'noEffect', 'How many times to ask for the channels while connecting.'],
    ['--qr', null, 'other', 'ok', 'Show the link (and QR code) of the primary channel.'],
    ['--qr-all', null, 'other', 'ok', 'Show the link (and QR code) of all the channels.'],
    ['--contact-qr', NODE, 'other', 'ok', 'Show the contact link (and QR code) of a node.'],
    ['--contact-verified', null, 'other', 'noEffect', 'Mark the contact link of --contact-qr as verified.'],
    ['--contact-ignore', null, 'other', 'noEffect', 'Mark the contact link of --contact-qr as one to ignore.'],
    ['--ch-enable', null, 'settings', 'ok', 'Turn on the channel chosen with --ch-index.'],
    ['--ch-disable', null, 'settings', 'ok', 'Turn off the channel chosen with --ch-index.'],
  ]),
  ...group('Local Actions', [
    ['--info', null, 'other', 'ok', 'Show the radio\'s owner, settings, channels and nodes.'],
    ['--nodes', null, 'other', 'ok', 'Show the nodes the radio knows as a table.'],
    ['--show-fields', 'SHOW_FIELDS', 'other', 'noEffect', 'The columns of the --nodes table; the table\'s columns are fixed here.'],
  ]),
  ...group('Remote Actions', [
    ['--sendtext', 'TEXT', 'other', 'ok', 'Send a text message, to the channel or to --dest.'],
    ['--private', null, 'other', 'ok', 'Send the --sendtext text on the private application port.'],
    ['--traceroute', NODE, 'other', 'ok', 'Trace the route to a node and back.'],
    ['--request-telemetry', 'TYPE', 'other', 'ok', 'Ask --dest for its telemetry: device (the default), environment, air_quality, power and more.'],
    ['--request-position', null, 'other', 'ok', 'Ask --dest for its position.'],
    ['--reply', null, 'other', 'vantrelOnly', "Reply to received messages on the channel they were received. If '--ch-index' is set, only messages on that channel are replied to."],
  ]),
  ...group('Remote Admin Actions', [
    ['--reboot', null, 'danger', 'ok', 'Restart the radio.'],
    ['--reboot-ota', null, 'danger', 'ok', 'Restart the radio into its firmware update mode.'],
    ['--ota-update', 'FIRMWARE_FILE', 'danger', 'ok', 'Send a firmware file to the radio over the network and update it.'],
    ['--enter-dfu', null, 'danger', 'ok', 'Restart the radio into its bootloader to take new firmware.'],
    ['--shutdown', null, 'danger', 'ok', 'Turn the radio off.'],
    ['--device-metadata', null, 'other', 'ok', 'Show the radio\'s firmware version, hardware and abilities.'],
    [['--factory-reset', '--factory-reset-config'], null, 'danger', 'ok', 'Put every setting back to its default; the nodes and keys are kept.'],
    ['--factory-reset-device', null, 'danger', 'ok', 'Erase the radio completely: settings, nodes and keys.'],
    ['--remove-node', NODE, 'danger', 'ok', 'Remove a node from the radio\'s node list.'],
    ['--set-favorite-node', NODE, 'settings', 'ok', 'Mark a node as a favourite.'],
    ['--remove-favorite-node', NODE, 'settings', 'ok', 'Unmark a favourite node.'],
    ['--set-ignored-node', NODE, 'settings', 'ok', 'Ignore a node: the radio drops what it sends.'],
    ['--remove-ignored-node', NODE, 'settings', 'ok', 'Stop ignoring a node.'],
    ['--reset-nodedb', null, 'danger', 'ok', 'Empty the radio\'s node list.'],
    ['--add-contact', 'URL', 'settings', 'ok', 'Add the node of a contact link to the radio.'],
    ['--set-time', 'TIMESTAMP', 'other', 'ok', 'Set the radio\'s clock, to a Unix time or to this computer\'s time when none is given.'],
  ]),
  ...group('Miscellaneous arguments', [
    ['--seriallog', 'LOG_DESTINATION', 'other', 'notYet', 'Write the radio\'s debug log to a file or to the output.'],
    ['--ack', null, 'other', 'ok', 'Wait until the message sent with --sendtext is acknowledged.'],
    ['--timeout', 'SECONDS', 'other', 'noEffect', 'How long to wait for an answer, in seconds.'],
    ['--no-nodes', null, 'other', 'noEffect', 'Don\'t load the node list while connecting.'],
    ['--debug', null, 'other', 'noEffect', 'Show the debug log of the command line.'],
    ['--debuglib', null, 'other', 'noEffect', 'Show the debug log of the library underneath.'],
    ['--test', null, 'other', 'notYet', 'Test two radios against each other by sending messages back and forth.'],
    ['--wait-to-disconnect', 'SECONDS', 'other', 'noEffect', 'Wait this many seconds before disconnecting.'],
    ['--noproto', null, 'other', 'notYet', 'Show only the radio\'s raw serial output, without talking to it.'],
    ['--listen', null, 'other', 'vantrelOnly', 'Just stay open and listen to the protobuf stream. Enables debug logging.'],
    ['--no-time', null, 'other', 'noEffect', 'Don\'t set the radio\'s clock while connecting.'],
  ]),
  ...group('Power Testing', [
    ['--power-riden', 'POWER_RIDEN', 'other', 'vantrelOnly', 'Use a RiDen power supply on this serial port for power tests.'],
    ['--power-ppk2-meter', null, 'other', 'vantrelOnly', 'Use a Nordic PPK2 as the power meter.'],
    ['--power-ppk2-supply', null, 'other', 'vantrelOnly', 'Use a Nordic PPK2 as the power supply.'],
    ['--power-sim', null, 'other', 'vantrelOnly', 'Use a simulated power supply.'],
    ['--power-voltage', 'POWER_VOLTAGE', 'other', 'vantrelOnly', 'The voltage the power supply gives, in volts.'],
    ['--power-stress', null, 'other', 'vantrelOnly', 'Run the power stress test.'],
    ['--power-wait', null, 'other', 'vantrelOnly', 'Wait for the power supply before starting.'],
    ['--slog', 'SLOG', 'other', 'vantrelOnly', 'Record the radio\'s structured log (and power readings) into a folder.'],
  ]),
  ...group('Remote Hardware', [
    ['--gpio-wrb', 'GPIO_WRB', 'other', 'ok', 'Set a GPIO pin of --dest to 0 or 1.'],
    ['--gpio-rd', 'GPIO_RD', 'other', 'ok', 'Read GPIO pins of --dest (a bit mask).'],
    ['--gpio-watch', 'GPIO_WATCH', 'other', 'vantrelOnly', 'Watch GPIO pins of --dest and report their changes.'],
  ]),
  ...group('Tunnel', [
    ['--tunnel', null, 'other', 'vantrelOnly', 'Carry IP traffic over the mesh.'],
    ['--subnet', 'TUNNEL_NET', 'other', 'vantrelOnly', 'The network prefix the IP tunnel uses.'],
  ]),
];

// Every spelling to its option.
export const OptionBySpelling: ReadonlyMap<string, OptionRef> = new Map(
  OptionReference.flatMap((o) => o.names.map((n) => [n, o] as const)),
);

export interface ScriptWord {
  word: string;
  syntax: string;
  about: string;
  example: string;
}

export const ScriptWords: readonly ScriptWord[] = [
  {
    word: 'meshtastic',
    syntax: 'meshtastic --option value …',
    about: 'Run a command, exactly as the official CLI takes it. The word itself is optional.',
    example: 'meshtastic --sendtext "Base up" --ch-index 1',
  },
  {
    word: 'when',
    syntax: 'when <event>',
    about: 'Do the indented lines below every time something happens.',
    example: 'when message on "Storm Ops" contains "status"',
  },
  {
    word: 'every',
    syntax: 'every <interval> · every day at <time> · every monday at <time>',
    about: 'Do the indented lines on a schedule (once a minute at most).',
    example: 'every day at 20:00',
  },
  { word: 'at', syntax: 'at <time>', about: 'Every day at that time (short for every day at …).', example: 'at 8:00' },
  {
    word: 'if',
    syntax: 'if <check>',
    about: 'Do the indented lines only when the check is true.',
    example: 'if battery of !a3f2c19e below 30',
  },
  { word: 'else', syntax: 'else · else if <check>', about: 'After an if: what to do otherwise.', example: 'else' },
  { word: 'wait', syntax: 'wait <duration>', about: 'Pause before the next line.', example: 'wait 2m' },
  {
    word: 'log',
    syntax: 'log <text>',
    about: "Write a line to the script's output. Nothing is sent.",
    example: 'log Relay is fine',
  },
  { word: 'stop', syntax: 'stop', about: 'End this block here.', example: 'stop' },
];

export interface Phrase {
  insert: string;
  about: string;
}

// Inserting a phrase that ends in two double quotes puts the cursor between them.
export const CONTAINS = 'message contains ""';

export const EventPhrases: readonly Phrase[] = [
  { insert: 'message', about: 'Any text message arrives' },
  { insert: 'message on ', about: '…on a channel (name in quotes, or a number)' },
  { insert: 'message from ', about: '…from a node (its !id or name)' },
  { insert: CONTAINS, about: '…containing some text (any case)' },
  { insert: 'direct message', about: 'A message sent only to you' },
  { insert: 'a new node appears', about: 'A radio is heard for the first time' },
  { insert: 'node ', about: 'node !id appears · node !id silent for 2h' },
  { insert: 'battery of ', about: 'battery of !id below 30' },
  { insert: 'connected', about: 'The radio connects' },
  { insert: 'disconnected', about: 'The radio drops' },
];

export const CheckPhrases: readonly Phrase[] = [
  { insert: 'battery of ', about: 'battery of !id below 30 · above 80' },
  { insert: 'node ', about: 'node !id heard within 1h · node !id silent for 2h' },
  { insert: CONTAINS, about: 'The message that started this block contains some text' },
  { insert: 'message from ', about: '…came from a node' },
  { insert: 'message on ', about: '…came on a channel' },
  { insert: 'time between 22:00 and 6:00', about: 'The time now is in a range (can cross midnight)' },
  { insert: 'not ', about: 'The opposite of a check' },
];

export const WEEKDAYS = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'] as const;

export const SchedulePhrases: readonly Phrase[] = [
  { insert: 'day at 20:00', about: 'Every day, local time' },
  ...WEEKDAYS.map((d) => ({ insert: `${d} at 9:00`, about: 'Every week' })),
  ...['5m', '15m', '30m', '1h', '6h', '12h'].map((i) => ({ insert: i, about: 'At that interval' })),
];

export const DurationChoices: readonly string[] = ['30s', '1m', '2m', '5m', '10m', '30m', '1h', '2h', '6h', '1d'];

export const FillIns: readonly Phrase[] = [
  { insert: '{sender}', about: 'Who sent the message (name)' },
  { insert: '{sender_id}', about: 'Who sent the message (!id)' },
  { insert: '{text}', about: 'The message' },
  { insert: '{channel}', about: "Its channel's name" },
  { insert: '{channel_index}', about: "Its channel's number" },
  { insert: '{node}', about: 'The node an event is about (name)' },
  { insert: '{node_id}', about: 'The node an event is about (!id)' },
  { insert: '{battery}', about: "That node's battery level" },
  { insert: '{time}', about: 'The time now' },
  { insert: '{date}', about: "Today's date" },
];

export const ChannelFields: readonly Phrase[] = [
  { insert: 'name', about: "The channel's name (up to 11 characters)" },
  { insert: 'psk', about: 'Its key: random, none, default, simple0…simple10, or base64:/0x…' },
  { insert: 'uplink_enabled', about: 'Send its messages to MQTT (true/false)' },
  { insert: 'downlink_enabled', about: 'Bring MQTT messages into it (true/false)' },
  { insert: 'module_settings.position_precision', about: 'How precisely positions are shared on it (0 = off, 32 = exact)' },
  { insert: 'module_settings.is_muted', about: 'Mute it on the radio (true/false)' },
];

// The settings a script may name: every one but those the catalogue can't edit and the outdated ones.
export const ScriptSettings: readonly SettingField[] = FIELDS.filter((f) => f.type !== 'unsupported' && !f.deprecated);

// A setting by its path (lora.hop_limit) or its JSON names (lora.hopLimit).
export function scriptSetting(name: string): SettingField | undefined {
  return ScriptSettings.find((f) => f.path === name) ?? ScriptSettings.find((f) => `${f.sectionJson}.${f.json}` === name);
}

// The reference panel's searches: an entry matches when the search is empty or one of its
// listed fields holds it, in any case.
const holds = (q: string, ...fields: string[]) => {
  const t = q.trim().toLowerCase();
  return t === '' || fields.some((f) => f.toLowerCase().includes(t));
};

export interface PhraseGroup {
  title: string;
  prefix: string;
  phrases: Phrase[];
}

export function referenceWords(q: string): { words: ScriptWord[]; groups: PhraseGroup[] } {
  const everyOnce = SchedulePhrases.filter((p) => !WEEKDAYS.slice(1).some((d) => p.insert.startsWith(`${d} `)));
  const groups: PhraseGroup[] = [
    { title: 'After when', prefix: 'when ', phrases: [...EventPhrases] },
    { title: 'After every', prefix: 'every ', phrases: everyOnce },
    { title: 'After if', prefix: 'if ', phrases: [...CheckPhrases] },
  ]
    .map((g) => ({ ...g, phrases: g.phrases.filter((p) => holds(q, p.insert, p.about)) }))
    .filter((g) => g.phrases.length > 0);
  return { words: ScriptWords.filter((w) => holds(q, w.word, w.about, w.syntax)), groups };
}

// The options a script may use, by group in table order.
export function referenceOptions(q: string): { group: string; options: OptionRef[] }[] {
  const out: { group: string; options: OptionRef[] }[] = [];
  for (const o of OptionReference) {
    if (o.status === 'connection' || !holds(q, o.names.join(', '), o.help, o.group)) continue;
    if (out.at(-1)?.group !== o.group) out.push({ group: o.group, options: [] });
    out.at(-1)!.options.push(o);
  }
  return out;
}

export const MAX_REFERENCE_SETTINGS = 200;

export function referenceSettings(q: string): SettingField[] {
  return ScriptSettings.filter((f) => holds(q, f.path, f.label, f.help, f.sectionLabel)).slice(0, MAX_REFERENCE_SETTINGS);
}

export function referenceFillIns(q: string): Phrase[] {
  return FillIns.filter((p) => holds(q, p.insert, p.about));
}

// What a click on an option of the panel puts in the script.
export function optionLine(o: OptionRef): string {
  return `meshtastic ${o.names[0]}${o.takes ? ' ' : ''}`;
}
