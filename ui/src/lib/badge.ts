// The node badge colour: one of the sixteen palette colours picked by a hash of the number.
import { contrastText } from './colour';
import { DS_COLOURS } from './theme.svelte';

const LEVELS = ['100%', '84%', '70%', '58%'];

export function nodeBadgeStyle(num: number): string {
  const index = (Math.imul(num >>> 0, 2654435761) >>> 0) % 16;
  const hex = DS_COLOURS[index].hex;
  return `--who: ${hex}; --who-text: ${contrastText(hex)}; --who-level: ${LEVELS[index % 4]}`;
}
