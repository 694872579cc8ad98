// Copying the command lines of a change set. The shown lines mask secret keys, and a masked
// line must never be run by mistake: copying masked lines asks first, and on a yes copies the
// lines again with the real keys; on a no nothing is copied.

// The placeholder the core writes for a secret key ('base64:<hidden>' on a line).
export const HIDDEN_KEY = '<hidden>';

export function holdsMaskedKey(lines: readonly string[]): boolean {
  return lines.some((line) => line.includes(HIDDEN_KEY));
}

export const COPY_SECRETS_QUESTION =
  'These command lines set secret keys, shown masked. Copy them with the real keys?';

export interface CopyLinesDeps {
  // Asks the user; true copies the real keys.
  confirm: (question: string) => boolean | Promise<boolean>;
  // The same lines with the real keys (cli_commands with reveal: true).
  reveal: () => Promise<readonly string[]>;
  copy: (text: string) => void | Promise<void>;
}

// Whether anything was copied.
export async function copyCommandLines(lines: readonly string[], deps: CopyLinesDeps): Promise<boolean> {
  if (!holdsMaskedKey(lines)) {
    await deps.copy(lines.join('\n'));
    return true;
  }
  if (!(await deps.confirm(COPY_SECRETS_QUESTION))) return false;
  const real = await deps.reveal();
  if (holdsMaskedKey(real)) return false;
  await deps.copy(real.join('\n'));
  return true;
}
