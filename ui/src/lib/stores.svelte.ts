// The long-lived stores of the page, created once when the bundle loads.
import { invoke, listen as rawListen } from '../core';
import { coreApi, typedListen } from './api';
import { ChangeQueue } from './changes.svelte';
import { ChatStore, pageLooking } from './chat.svelte';
import { ConnTestStore } from './conntest.svelte';
import { copyText } from './menu.svelte';
import { nodeMenuWith } from './nodes';
import { dmConv } from './conv';
import { LayoutStore } from './layout.svelte';
import { NoNodesStore, TrayStore } from './app-prefs.svelte';
import { NavStore } from './nav.svelte';
import { pageStorage } from './prefs';
import { setFailureLog } from './json';
import { RadioStore } from './radio.svelte';
import { ScriptStore } from './scripts.svelte';
import { playSound, setSoundPlayer } from './sound';
import { SoundEngine, webAudioOutput } from './sound-engine.svelte';
import { packFor } from './sound-packs';
import { StorageStore } from './storage.svelte';
import { SurveyStore } from './survey.svelte';
import { PacketListStore } from './packets.svelte';
import { TargetStore } from './target.svelte';
import { documentRoot, ThemeStore } from './theme.svelte';
import { LocationStore, OfflineMapStore, StoreForwardStore, WaypointStore } from './mapstores.svelte';

const media = (q: string) => (typeof window !== 'undefined' && window.matchMedia ? window.matchMedia(q) : null);

export const layout = new LayoutStore(media('(max-width: 639px)'));
export const theme = new ThemeStore(pageStorage(), documentRoot(document), media('(prefers-color-scheme: dark)'));
export const storage = new StorageStore(invoke);
export const api = coreApi(invoke);
// The core's events with their payloads' types; screens listen through this too.
export const listen = typedListen(rawListen);
export const sound = new SoundEngine({
  store: pageStorage(),
  hardened: () => storage.hardened,
  pack: () => packFor(theme.resolved),
  output: typeof AudioContext === 'undefined' ? null : webAudioOutput(),
});
setSoundPlayer((name) => sound.play(name));
export const noNodes = new NoNodesStore(api, pageStorage());
export const tray = new TrayStore(api, pageStorage());
export const nav = new NavStore({ openDetail: () => layout.open() });
export const radio = new RadioStore({ invoke, listen, sound: playSound });
// A failure nothing waits for is a line of the app log, which the Logs screen shows.
setFailureLog((line) => radio.addLog('app', line));
export const chat = new ChatStore({
  invoke,
  listen,
  radio,
  nav,
  sound: playSound,
  looking: pageLooking,
  permission: notificationPermission,
  notification: (title, body) => new Notification(title, { body }),
});

export const scripts = new ScriptStore({ invoke, listen, sound: playSound });

// The surveys; the map screen draws the selected survey's samples from here too.
export const survey = new SurveyStore({ invoke, listen });
export const packets = new PacketListStore({ listen });
export const connTest = new ConnTestStore({ run: api.connectionTest, cancel: api.connectionTestCancel, listen });

export const changes = new ChangeQueue({
  applyChanges: api.applyChanges,
  cliCommands: api.cliCommands,
  log: (text) => radio.addLog('app', text),
});
export const target = new TargetStore({
  queue: changes,
  radio,
  readRemote: api.readRemote,
  confirm: (text) => window.confirm(text),
});
listen('remote-progress', (p) => target.onProgress(p));
// After a remote write the settings screen shows what the node now holds, not its last read.
listen('remote-settings', (p) => radio.setRemote(p));

export const location = new LocationStore({
  api,
  listen,
  geolocation: () => (typeof navigator !== 'undefined' && navigator.geolocation ? navigator.geolocation : null),
});
export const storeForward = new StoreForwardStore({ api, listen });
export const waypoints = new WaypointStore({ api, listen });
export const offlineMaps = new OfflineMapStore({ api, listen });

// Desktop notifications: the permission as it stands, or the web view's own question when undecided.
async function notificationPermission(): Promise<boolean> {
  if (typeof Notification === 'undefined') return false;
  if (Notification.permission === 'default') return (await Notification.requestPermission()) === 'granted';
  return Notification.permission === 'granted';
}

// Opens a conversation in the chat view.
export function openChat(conv: string) {
  nav.view = 'chat';
  nav.composeFocus = true;
  layout.open();
  void chat.select(conv);
}

// The node menu of Nodes, Chat, Map and Diagnostics; `leave` names items to drop.
export function nodeMenu(num: number, context = '', leave: string[] = []) {
  return nodeMenuWith({ chat, radio, nav, api, openChat, copy: copyText, tell: (text) => window.alert(text) }, num, context, leave);
}

// Opens the direct conversation with a node.
export function openDm(num: number) {
  openChat(dmConv(num));
}

// apply runs at once and again whenever a field it reads changes.
$effect.root(() => {
  $effect(() => theme.apply());
});
