// A table of many rows keyed by node number that change in bursts (a radio's node table arrives
// as a thousand events on connecting). It is held as plain objects under one signal: the writes
// of one turn of the event loop copy the table once and publish it once, instead of a deep
// proxy per row and a signal per field. A published table is never changed in place, so
// readers may keep it; rows are replaced, not edited.
export class BurstTable<T> {
  #rows = $state.raw<Record<number, T>>({});
  #draft: Record<number, T> | null = null;

  // What the table holds now, the writes of this turn included; reading it in an effect or a
  // derived value follows every change.
  get rows(): Record<number, T> {
    const published = this.#rows;
    return this.#draft ?? published;
  }

  set rows(rows: Record<number, T>) {
    this.#draft = null;
    this.#rows = rows;
  }

  set(num: number, row: T) {
    this.#edit()[num] = row;
  }

  delete(num: number) {
    if (num in this.rows) delete this.#edit()[num];
  }

  #edit(): Record<number, T> {
    if (!this.#draft) {
      const draft = { ...this.#rows };
      this.#draft = draft;
      queueMicrotask(() => {
        if (this.#draft !== draft) return; // replaced meanwhile
        this.#draft = null;
        this.#rows = draft;
      });
    }
    return this.#draft;
  }
}
