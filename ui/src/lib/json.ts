// The loose JSON shapes the core sends, and the two functions every store takes from the page.
export type Json = Record<string, any>;

export const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);

// A failure's text as the user reads it: the core's sentence unchanged.
export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Failures that nothing waits for take one road: a line in the app log (the Logs screen, and the
// logbook while logs are kept), set up by the stores, and the console. The same line twice in a
// row (a poll that keeps failing) is noted once.
let failureLog: ((line: string) => void) | null = null;
let lastFailure = '';
export function setFailureLog(log: ((line: string) => void) | null) {
  failureLog = log;
  lastFailure = '';
}
export function noteFailure(what: string, e: unknown) {
  const line = `${what.charAt(0).toUpperCase()}${what.slice(1)} failed: ${errorText(e)}`;
  console.warn(line);
  if (line === lastFailure) return;
  lastFailure = line;
  failureLog?.(line);
}
// The handler of such a failure: said with what failed, and the page carries on without it.
export const logFailure = (what: string) => (e: unknown) => noteFailure(what, e);

export type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;
// The core's events as they arrive, before `typedListen` (api.ts) gives each its payload's type.
export type RawListen = (event: string, handler: (payload: unknown) => void) => () => void;

// A deep copy of a JSON value; unlike structuredClone it also copies the page's reactive proxies.
export const cloneJson = <T>(v: T): T => JSON.parse(JSON.stringify(v));
