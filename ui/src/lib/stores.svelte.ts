// The long-lived stores of the page, created once when the bundle loads.
import { invoke, listen } from '../core';
import { LayoutStore } from './layout.svelte';
import { pageStorage } from './prefs';
import { RadioStore } from './radio.svelte';
import { playSound } from './sound';
import { StorageStore } from './storage.svelte';
import { documentRoot, ThemeStore } from './theme.svelte';

const media = (q: string) => (typeof window !== 'undefined' && window.matchMedia ? window.matchMedia(q) : null);

export const layout = new LayoutStore(media('(max-width: 639px)'));
export const theme = new ThemeStore(pageStorage(), documentRoot(document), media('(prefers-color-scheme: dark)'));
export const storage = new StorageStore(invoke);
export const radio = new RadioStore({ invoke, listen, sound: playSound, openDetail: () => layout.open() });

// apply runs at once and again whenever a field it reads changes.
$effect.root(() => {
  $effect(() => theme.apply());
});
