// The sound engine: settings kept in local storage, which sound a pressed control makes, and
// playing a pack's sounds, rendered once per pack, sound and sample rate.
import { logFailure } from './json';
import { readPref, writePref, type KeyValueStore } from './prefs';
import { LEVELS, PACK_NAMES, PACKS, SOUND_CATEGORY, type PackId, type SoundName, type Tone } from './sound-packs';

export interface QuietHours {
  on: boolean;
  from: string;
  to: string;
}
export interface SoundSettings {
  enabled: boolean | null;
  volume: number;
  categories: Record<string, boolean>;
  quiet: QuietHours;
}

const KEY = 'vantrel.sound';
export const WARM_UP_MS = 400;
export const IDLE_MS = 300_000;
export const CLICK_SPACING_MS = 40;
export const MESSAGE_SPACING_MS = 1500;
export const PRESS_WINDOW_MS = 600;

export function soundDefaults(): SoundSettings {
  return {
    enabled: null,
    volume: 0.6,
    categories: { clicks: true, messages: true, connection: true, alerts: true },
    quiet: { on: false, from: '22:00', to: '07:00' },
  };
}

// The stored record over the defaults, its two inner records one level deep.
export function readSoundSettings(store: KeyValueStore | null): SoundSettings {
  const d = soundDefaults();
  const stored = readPref<unknown>(store, KEY, null);
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) return d;
  const s = stored as Partial<SoundSettings>;
  const inner = (v: unknown) => (typeof v === 'object' && v !== null && !Array.isArray(v) ? v : {});
  return { ...d, ...s, categories: { ...d.categories, ...inner(s.categories) }, quiet: { ...d.quiet, ...inner(s.quiet) } };
}

// "HH:MM" as minutes after midnight; a missing part counts as 0.
export function minutesOf(hhmm: string): number {
  const [h, m] = String(hhmm ?? '').split(':');
  return (Number(h) || 0) * 60 + (Number(m) || 0);
}

export function quietAt(q: QuietHours, minutes: number): boolean {
  if (!q.on) return false;
  const from = minutesOf(q.from);
  const to = minutesOf(q.to);
  return from <= to ? from <= minutes && minutes < to : minutes >= from || minutes < to;
}

const CLICKABLE =
  'button, a[href], summary, select, input[type="checkbox"], input[type="radio"], input[type="color"], input[type="file"], [role="button"], [role="switch"], [role="tab"], [role="option"], [role="menuitem"], [role="radio"], [role="checkbox"], [data-sound]';

const isDisabled = (el: Element) => ('disabled' in el && el.disabled === true) || el.getAttribute('aria-disabled') === 'true';
const isToggle = (el: Element) =>
  el instanceof HTMLInputElement && ['checkbox', 'radio', 'color'].includes(el.type);

type Cursor = (el: Element) => string;
const computedCursor: Cursor = (el) => (typeof getComputedStyle === 'function' ? getComputedStyle(el).cursor : '');

// The element whose sound a press on `el` plays, or null for none.
export function soundTarget(el: unknown, cursor: Cursor = computedCursor): Element | null {
  if (!(el instanceof Element) || el.closest('[data-silent]')) return null;
  const hit = el.closest(CLICKABLE);
  if (hit) return isDisabled(hit) ? null : hit;
  const label = el.closest('label');
  const control = label?.control ?? null;
  if (control && (isToggle(control) || control instanceof HTMLSelectElement || control.getAttribute('role') === 'switch'))
    return isDisabled(control) ? null : control;
  if (cursor(el) !== 'pointer') return null;
  let top: Element = el;
  for (let p = el.parentElement; p && p.tagName !== 'BODY' && cursor(p) === 'pointer'; p = p.parentElement) top = p;
  return top;
}

const BACK_WORDS = /^(back to live|close|cancel|back|dismiss)\b/;

// The sound of a target; `after` tells whether a switch's state is the one after the change.
export function soundOf(target: Element, after: boolean): SoundName {
  const named = target.closest('[data-sound]')?.getAttribute('data-sound');
  if (named) return named as SoundName;
  const role = target.getAttribute('role');
  let on: boolean | null = null;
  if (role === 'switch' && !(target instanceof HTMLInputElement)) on = target.getAttribute('aria-checked') === 'true';
  else if (target instanceof HTMLInputElement && target.type === 'checkbox') on = target.checked;
  else if (role === 'checkbox') on = target.getAttribute('aria-checked') === 'true';
  if (on !== null) return on === after ? 'toggleOn' : 'toggleOff';
  if (role === 'tab' || target.classList.contains('rail-btn') || (role === 'menuitem' && target.closest('.rail, [aria-label="More screens"]')))
    return 'page';
  const text = [target.getAttribute('aria-label'), target.getAttribute('title'), target.textContent]
    .map((t) => (t ?? '').trim())
    .filter((t) => t !== '')
    .join(' ')
    .toLowerCase();
  if (BACK_WORDS.test(text)) return 'back';
  if (target.classList.contains('btn-primary') || target.classList.contains('btn-danger')) return 'select';
  if ((target instanceof HTMLButtonElement || target instanceof HTMLInputElement) && target.type === 'submit') return 'select';
  return 'click';
}

// What playing needs of the audio device: one output, and a way to play a rendered sound.
export interface SoundOutput {
  start(pack: PackId, sound: SoundName, volume: number): Promise<void>;
  running(): boolean;
  wake(): Promise<void>;
}

export interface SoundDeps {
  store: KeyValueStore | null;
  hardened: () => boolean;
  pack: () => PackId;
  now?: () => number;
  clock?: () => Date;
  output?: SoundOutput | null;
}

export class SoundEngine {
  s = $state<SoundSettings>(soundDefaults());
  // Ticks once a minute, so that quiet hours begin and end without other changes.
  private minute = $state(0);

  // Read lazily: `deps` is set in the constructor, after these fields.
  enabled = $derived.by(() => this.s.enabled ?? !this.deps.hardened());
  inQuietHours = $derived.by(() => {
    void this.minute;
    const d = this.deps.clock ? this.deps.clock() : new Date();
    return quietAt(this.s.quiet, d.getHours() * 60 + d.getMinutes());
  });
  audible = $derived(this.enabled && !this.inQuietHours);
  packName = $derived.by(() => PACK_NAMES[this.deps.pack()]);

  private lastClick = -Infinity;
  private lastMessage = -Infinity;
  private pressed: { el: Element; t: number } | null = null;
  private now: () => number;

  constructor(private deps: SoundDeps) {
    this.s = readSoundSettings(deps.store);
    this.now = deps.now ?? (() => performance.now());
  }

  private save() {
    writePref(this.deps.store, KEY, this.s);
  }
  setEnabled(on: boolean) {
    this.s.enabled = on;
    this.save();
    if (on) this.play('click', true);
  }
  setVolume(v: number) {
    this.s.volume = Math.min(1, Math.max(0, Number(v) || 0));
    this.save();
  }
  setCategory(id: string, on: boolean) {
    this.s.categories[id] = on;
    this.save();
  }
  setQuiet(q: Partial<QuietHours>) {
    this.s.quiet = { ...this.s.quiet, ...q };
    this.save();
  }

  tick() {
    this.minute++;
  }

  play(sound: string, force = false) {
    const name = sound as SoundName;
    const category = SOUND_CATEGORY[name];
    if (!category) return;
    if (!force && !(this.audible && this.s.categories[category] !== false)) return;
    const t = this.now();
    if (name === 'click') {
      if (t - this.lastClick < CLICK_SPACING_MS) return;
      this.lastClick = t;
    }
    if ((name === 'message' || name === 'dm') && !force) {
      if (t - this.lastMessage < MESSAGE_SPACING_MS) return;
      this.lastMessage = t;
    }
    const out = this.deps.output;
    // Silent: the web view refuses to start audio before the user's first press, and a sound
    // not heard then is no fault to report at every press.
    if (out) out.start(this.deps.pack(), name, this.s.volume).catch(() => {});
  }

  // The document-wide listeners: presses and changes of controls, Escape, and waking the
  // output before the first sound is needed.
  init(doc: Document = document, win: Window = window) {
    const wake = () => {
      const out = this.deps.output;
      // Silent for the same reason as a sound that doesn't start: the web view may refuse it.
      if (out && this.audible && !out.running()) out.wake().catch(() => {});
    };
    const opts = { capture: true, passive: true } as const;
    doc.addEventListener(
      'pointerdown',
      (e) => {
        wake();
        if (e.button !== 0) return;
        const target = soundTarget(e.target);
        if (!target) return;
        this.pressed = { el: target, t: this.now() };
        this.play(soundOf(target, false));
      },
      opts,
    );
    doc.addEventListener(
      'change',
      (e) => {
        const el = e.target;
        if (!(el instanceof Element) || el.closest('[data-silent]')) return;
        const p = this.pressed;
        if (p && this.now() - p.t < PRESS_WINDOW_MS && (p.el === el || p.el.contains(el))) return;
        if (el instanceof HTMLSelectElement || isToggle(el)) this.play(soundOf(el, true));
      },
      opts,
    );
    doc.addEventListener(
      'keydown',
      (e) => {
        wake();
        if (e.key === 'Escape' && !e.repeat) this.play('back');
      },
      opts,
    );
    doc.addEventListener('pointermove', wake, opts);
    doc.addEventListener('visibilitychange', wake);
    win.addEventListener('focus', wake);
    setInterval(() => this.tick(), 60_000);
    wake();
  }
}

// Renders one sound offline into a one-channel buffer.
export async function renderTones(tones: readonly Tone[], factor: number, rate: number): Promise<AudioBuffer> {
  const end = Math.max(...tones.map(([s, d]) => s + d));
  const length = Math.ceil((end + 0.04) * rate);
  const ctx = new OfflineAudioContext(1, length, rate);
  const pulses = new Map<number, PeriodicWave>();
  const pulse = (duty: number) => {
    let w = pulses.get(duty);
    if (!w) {
      const real = new Float32Array(48);
      const imag = new Float32Array(48);
      for (let k = 1; k <= 47; k++) {
        real[k] = (2 / (k * Math.PI)) * Math.sin(2 * Math.PI * k * duty);
        imag[k] = (2 / (k * Math.PI)) * (1 - Math.cos(2 * Math.PI * k * duty));
      }
      w = ctx.createPeriodicWave(real, imag);
      pulses.set(duty, w);
    }
    return w;
  };
  let noise: AudioBuffer | null = null;
  const noiseBuffer = () => {
    if (!noise) {
      noise = ctx.createBuffer(1, Math.ceil(0.5 * rate), rate);
      const data = noise.getChannelData(0);
      let x = 12345;
      for (let i = 0; i < data.length; i++) {
        x = (Math.imul(x, 1103515245) + 12345) & 0x7fffffff;
        data[i] = x / 1073741823 - 1;
      }
    }
    return noise;
  };
  for (const [start, dur, freq, wave, gain] of tones) {
    const at = 0.002 + start;
    const g = ctx.createGain();
    g.gain.setValueAtTime(0.0001, at);
    g.gain.exponentialRampToValueAtTime(gain * factor, at + 0.006);
    g.gain.exponentialRampToValueAtTime(0.0001, at + dur);
    g.connect(ctx.destination);
    let src: AudioScheduledSourceNode;
    if (wave === 'noise') {
      const b = ctx.createBufferSource();
      b.buffer = noiseBuffer();
      b.loop = true;
      const band = ctx.createBiquadFilter();
      band.type = 'bandpass';
      band.frequency.value = freq;
      band.Q.value = 1.2;
      b.connect(band);
      band.connect(g);
      src = b;
    } else {
      const o = ctx.createOscillator();
      if (wave === 'pulse12' || wave === 'pulse25') o.setPeriodicWave(pulse(wave === 'pulse12' ? 0.125 : 0.25));
      else o.type = wave;
      o.frequency.value = freq;
      o.connect(g);
      src = o;
    }
    src.start(at);
    src.stop(at + dur + 0.02);
  }
  return ctx.startRendering();
}

// The page's audio output: opened at the first sound, kept open by an inaudible source, and
// suspended after five idle minutes while the window is in the background.
export function webAudioOutput(): SoundOutput {
  let ctx: AudioContext | null = null;
  let readyAt = Infinity;
  let idle: ReturnType<typeof setTimeout> | null = null;
  const cache = new Map<string, Promise<AudioBuffer>>();

  const output = () => {
    if (!ctx) {
      const c = new AudioContext({ latencyHint: 'interactive' });
      ctx = c;
      c.onstatechange = () => (readyAt = c.state === 'running' ? performance.now() + WARM_UP_MS : Infinity);
      const keep = c.createConstantSource();
      keep.offset.value = 0.000001;
      keep.connect(c.destination);
      keep.start();
    }
    return ctx;
  };
  const ready = async () => {
    const c = output();
    if (c.state !== 'running') await c.resume();
    // The first sound after the device wakes waits for it rather than being clipped.
    if (readyAt === Infinity) readyAt = performance.now() + WARM_UP_MS;
    const wait = readyAt - performance.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    if (idle) clearTimeout(idle);
    const rest = () => {
      if (document.hasFocus() && document.visibilityState === 'visible') idle = setTimeout(rest, IDLE_MS);
      else c.suspend().catch(logFailure('resting the sound output'));
    };
    idle = setTimeout(rest, IDLE_MS);
    return c;
  };
  const buffer = (pack: PackId, sound: SoundName, rate: number) => {
    const key = `${pack}/${sound}/${rate}`;
    let b = cache.get(key);
    if (!b) {
      b = renderTones(PACKS[pack][sound], LEVELS[pack]?.[sound] ?? 1, rate);
      b.catch(() => cache.delete(key));
      cache.set(key, b);
    }
    return b;
  };
  return {
    running: () => ctx?.state === 'running',
    // Only an output a sound already opened: opening one before any user gesture is refused
    // by the web view (with a console warning), so the first sound opens it.
    async wake() {
      if (ctx && ctx.state !== 'running') await ctx.resume();
    },
    async start(pack, sound, volume) {
      const c = await ready();
      const b = await buffer(pack, sound, c.sampleRate);
      const src = c.createBufferSource();
      src.buffer = b;
      const g = c.createGain();
      g.gain.value = volume;
      src.connect(g);
      g.connect(c.destination);
      src.start();
      for (const other of Object.keys(PACKS[pack]) as SoundName[]) void buffer(pack, other, c.sampleRate).catch(logFailure(`preparing the sound "${other}"`));
    },
  };
}
