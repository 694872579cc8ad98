import { describe, expect, it } from 'vitest';
import { VIEWS, badgeText, markParts, railName, viewEntry } from './views';

describe('views', () => {
  it('lists nine main and four secondary screens in rail order', () => {
    expect(VIEWS.filter((v) => v.group === 'main').map((v) => v.key)).toEqual([
      'radios', 'chat', 'nodes', 'map', 'survey', 'stats', 'logs', 'scripts', 'radio',
    ]);
    expect(VIEWS.filter((v) => v.group === 'secondary').map((v) => v.key)).toEqual([
      'diagnostics', 'safety', 'flash', 'settings',
    ]);
    expect(viewEntry('nope')).toBeUndefined();
  });

  it.each([
    [0, ''], [-1, ''], [1, '1'], [99, '99'], [100, '99+'],
  ])('badge %d reads %s', (n, text) => {
    expect(badgeText(n)).toBe(text);
  });

  it.each([
    ['chat', 0, 'Chat'], ['chat', 17, 'Chat, 17 unread'], ['chat', 99, 'Chat, 99 unread'], ['chat', 150, 'Chat, more than 99 unread'],
    ['safety', 3, 'Safety audit, 3 failing'], ['scripts', 2, 'Scripts, 2 running'], ['survey', 1, 'Survey, 1 running'],
  ])('the %s entry with %d counted is named %s', (key, n, name) => {
    expect(railName(viewEntry(key)!, n)).toBe(name);
  });

  it('splits the product mark', () => {
    expect(markParts('Vantrel')).toEqual(['Vant', 'rel']);
  });
});
