// The node badge colour: one of the sixteen palette colours picked by a hash of the number.
import { mixColour, readableText } from './colour';
import { DS_COLOURS } from './theme.svelte';

const LEVELS = ['100%', '84%', '70%', '58%'];

// Sixteen styles, worked out once: a list of a thousand badges asks for them row by row.
const STYLES = DS_COLOURS.slice(0, 16).map(({ hex }, index) => {
  // The dark theme draws the colour darker; its text is chosen for the colour as drawn.
  const dark = mixColour(hex, '#000000', 0.82);
  return `--who: ${hex}; --who-text: ${readableText(hex)}; --who-dark: ${dark}; --who-dark-text: ${readableText(dark)}; --who-level: ${LEVELS[index % 4]}`;
});

export function nodeBadgeStyle(num: number): string {
  return STYLES[(Math.imul(num >>> 0, 2654435761) >>> 0) % 16];
}

// The badge's text: the first four characters of the short name, in capitals.
export function badgeText(shortName: string): string {
  return Array.from(shortName).slice(0, 4).join('').toUpperCase();
}
