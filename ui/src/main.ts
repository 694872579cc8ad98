import './app.css';
import { mount } from 'svelte';
import { chat, location, scripts, noNodes, offlineMaps, radio, sound, storage, storeForward, survey, packets, tray, waypoints } from './lib/stores.svelte';
import AppRoot from './shell/AppRoot.svelte';
import { keepFocus } from './lib/focus';
import { installTextMenu } from './lib/textmenu';

// Start-up: each store starts without waiting for the one before, so one failure holds up
// neither the others nor the first drawing.
void storage.refresh();
void radio.init();
void chat.init();
void scripts.init();
void location.init();
// The last group: store-and-forward, then waypoints, then the offline maps.
void storeForward.init();
void waypoints.init();
void offlineMaps.init();
void survey.init();
packets.init();
void noNodes.init();
sound.init();
installTextMenu();
keepFocus();

const target = document.getElementById('app');
if (target) mount(AppRoot, { target });

// The tray icon is asked for once the first frame is drawn (the second frame's callback comes after
// it): making it holds the window's thread a while. The timer covers a window that draws no frames.
let trayAsked = false;
const askTray = () => {
  if (trayAsked) return;
  trayAsked = true;
  void tray.init();
};
requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(askTray, 0)));
setTimeout(askTray, 5000);
