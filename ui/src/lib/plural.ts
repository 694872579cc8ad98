// The word for a count, and the count with its word: "1 change", "3 changes"; `many` for a word
// whose plural is not the word and an "s".
export const plural = (n: number, one: string, many = `${one}s`) => (n === 1 ? one : many);
export const countText = (n: number, one: string, many?: string) => `${n} ${plural(n, one, many)}`;
