// The narrow layout (small windows) with its list and detail panes.
export class LayoutStore {
  narrow = $state(false);
  detail = $state(false);
  listPane = $derived(this.narrow && this.detail ? 'hidden' : '');
  detailPane = $derived(this.narrow && !this.detail ? 'hidden' : '');

  constructor(query: MediaQueryList | null) {
    this.narrow = query?.matches ?? false;
    query?.addEventListener?.('change', (e) => (this.narrow = e.matches));
  }
  open() {
    this.detail = true;
  }
  back() {
    this.detail = false;
  }
}
