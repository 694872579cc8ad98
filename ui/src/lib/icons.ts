// The rail's line icons, by the names the view table uses.
import type { Component } from 'svelte';
import ChartLine from '@lucide/svelte/icons/chart-line';
import FileCode from '@lucide/svelte/icons/file-code';
import MapIcon from '@lucide/svelte/icons/map';
import MessageSquare from '@lucide/svelte/icons/message-square';
import Network from '@lucide/svelte/icons/network';
import Radar from '@lucide/svelte/icons/radar';
import ScrollText from '@lucide/svelte/icons/scroll-text';
import Settings from '@lucide/svelte/icons/settings';
import ShieldCheck from '@lucide/svelte/icons/shield-check';
import SlidersHorizontal from '@lucide/svelte/icons/sliders-horizontal';
import Stethoscope from '@lucide/svelte/icons/stethoscope';
import Usb from '@lucide/svelte/icons/usb';
import Zap from '@lucide/svelte/icons/zap';

export const ICONS: Record<string, Component<any>> = {
  usb: Usb,
  'message-square': MessageSquare,
  network: Network,
  map: MapIcon,
  radar: Radar,
  'chart-line': ChartLine,
  'scroll-text': ScrollText,
  'file-code': FileCode,
  'sliders-horizontal': SlidersHorizontal,
  stethoscope: Stethoscope,
  'shield-check': ShieldCheck,
  zap: Zap,
  settings: Settings,
};
