// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { PACKS } from './sound-packs';
import { quietAt, readSoundSettings, SoundEngine, soundOf, soundTarget, type SoundOutput } from './sound-engine.svelte';

function memoryStore(init: Record<string, string> = {}) {
  const data = { ...init };
  return { data, getItem: (k: string) => data[k] ?? null, setItem: (k: string, v: string) => void (data[k] = v) };
}

// An engine on a hand-moved clock whose output records what it was asked to play.
function engine({ hardened = false, stored = {} as Record<string, string>, at = '12:00' } = {}) {
  const played: string[] = [];
  let t = 0;
  const output: SoundOutput = { start: async (_p, s) => void played.push(s), running: () => true, wake: async () => {} };
  const [h, m] = at.split(':').map(Number);
  const e = new SoundEngine({
    store: memoryStore(stored),
    hardened: () => hardened,
    pack: () => 'soft',
    now: () => t,
    clock: () => new Date(2026, 0, 1, h, m),
    output,
  });
  return { e, played, advance: (ms: number) => void (t += ms) };
}

describe('sound settings', () => {
  it('merges a partial stored record over the defaults', () => {
    const s = readSoundSettings(memoryStore({ 'vantrel.sound': '{"volume":0.2}' }));
    expect(s).toEqual({
      enabled: null,
      volume: 0.2,
      categories: { clicks: true, messages: true, connection: true, alerts: true },
      quiet: { on: false, from: '22:00', to: '07:00' },
    });
    expect(readSoundSettings(memoryStore({ 'vantrel.sound': '[1]' })).volume).toBe(0.6);
  });

  it.each([
    ['23:30', true], ['06:59', true], ['07:00', false], ['12:00', false],
  ])('quiet hours 22:00 to 07:00 at %s: %s', (at, quiet) => {
    const [h, m] = at.split(':').map(Number);
    expect(quietAt({ on: true, from: '22:00', to: '07:00' }, h * 60 + m)).toBe(quiet);
  });

  it('has an empty quiet period when from equals to', () => {
    expect(quietAt({ on: true, from: '09:00', to: '09:00' }, 9 * 60)).toBe(false);
  });
});

describe('playing', () => {
  it('starts muted in Hardened mode until turned on, which clicks even in quiet hours', () => {
    const { e, played } = engine({ hardened: true, stored: { 'vantrel.sound': '{"quiet":{"on":true}}' }, at: '23:30' });
    e.play('message');
    expect(played).toEqual([]);
    e.setEnabled(true);
    expect(played).toEqual(['click']);
    e.play('message');
    expect(played).toEqual(['click']); // quiet hours
  });

  it('spaces clicks by 40 ms and message sounds by 1.5 s', () => {
    const { e, played, advance } = engine();
    e.play('click');
    advance(39);
    e.play('click');
    advance(1);
    e.play('click');
    e.play('message');
    advance(1000);
    e.play('dm');
    advance(500);
    e.play('dm');
    expect(played).toEqual(['click', 'click', 'message', 'dm']);
  });

  it('keeps a category off', () => {
    const { e, played } = engine();
    e.setCategory('alerts', false);
    e.play('error');
    e.play('connect');
    expect(played).toEqual(['connect']);
  });

  it('renders every pack with all fourteen sounds', () => {
    for (const pack of Object.values(PACKS)) expect(Object.keys(pack)).toHaveLength(14);
    expect(PACKS.night.click).toEqual([[0, 0.025 * 1.4, 950, 'sine', 0.12 * 0.45]]);
  });
});

describe('sound targets', () => {
  const html = (s: string) => {
    document.body.innerHTML = s;
    return (sel: string) => document.querySelector(sel)!;
  };

  it('finds the control a press plays for', () => {
    const q = html(`
      <button id="off" disabled>Save</button>
      <p id="text">Just text</p>
      <button id="close" aria-label="Close"><span id="inner">x</span></button>
      <button id="primary" class="btn btn-primary">Start</button>
      <div role="tab" id="tab">A node</div>
      <label id="lab"><input type="checkbox" id="box"> Sounds</label>
      <div data-silent><button id="quiet">Mute</button></div>
      <div id="card"><div id="row"><span id="leaf">row</span></div></div>`);
    expect(soundTarget(q('#off'))).toBeNull();
    expect(soundTarget(q('#text'), () => 'auto')).toBeNull();
    expect(soundTarget(q('#quiet'))).toBeNull();
    expect(soundOf(soundTarget(q('#inner'))!, false)).toBe('back');
    expect(soundOf(soundTarget(q('#primary'))!, false)).toBe('select');
    expect(soundOf(soundTarget(q('#tab'))!, false)).toBe('page');
    expect(soundTarget(q('#lab'))).toBe(q('#box'));
    expect(soundOf(q('#box'), false)).toBe('toggleOn'); // unchecked before the press
    // a hand cursor inside a card with a hand cursor plays for the card
    const hand = (el: Element) => (['card', 'row', 'leaf'].includes(el.id) ? 'pointer' : 'auto');
    expect(soundTarget(q('#leaf'), hand)).toBe(q('#card'));
  });

  it('plays for a checkbox toggled from the keyboard, and back for Escape', () => {
    const { e, played } = engine();
    e.init(document, window);
    document.body.innerHTML = '<input type="checkbox" id="box">';
    const box = document.getElementById('box') as HTMLInputElement;
    box.checked = true;
    box.dispatchEvent(new Event('change', { bubbles: true }));
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(played).toEqual(['toggleOn', 'back']);
  });
});
