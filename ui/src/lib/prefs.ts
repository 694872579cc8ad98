// The page's saved choices in local storage, as JSON text. Storage that cannot be read or
// written behaves like empty storage.
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function pageStorage(): KeyValueStore | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function readPref<T>(store: KeyValueStore | null, key: string, fallback: T): T {
  try {
    const text = store?.getItem(key);
    if (text == null || text === '') return fallback;
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

export function writePref(store: KeyValueStore | null, key: string, value: unknown): void {
  try {
    store?.setItem(key, JSON.stringify(value));
  } catch {
    // full or disabled storage: the choice lasts until the page closes
  }
}
