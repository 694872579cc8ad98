// The loose JSON shapes the core sends, and the two functions every store takes from the page.
export type Json = Record<string, any>;

export const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);

// A failure's text as the user reads it: the core's sentence unchanged.
export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The handler of a failure that nothing waits for: it goes to the console with what failed, and
// the page carries on without it.
export const logFailure = (what: string) => (e: unknown) => console.warn(`${what}: ${errorText(e)}`);

export type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;
// The core's events as they arrive, before `typedListen` (api.ts) gives each its payload's type.
export type RawListen = (event: string, handler: (payload: unknown) => void) => () => void;

// A deep copy of a JSON value; unlike structuredClone it also copies the page's reactive proxies.
export const cloneJson = <T>(v: T): T => JSON.parse(JSON.stringify(v));
