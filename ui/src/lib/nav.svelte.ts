// Where the page is: the screen shown and what another screen asked it to open.
export interface NavDeps {
  // Shows the detail pane on a narrow window.
  openDetail?: () => void;
}

export class NavStore {
  view = $state('radios');
  nodeIntent = $state<{ num: number; action?: string } | null>(null);
  mapFocus = $state<{ lat: number; lon: number } | null>(null);
  diag = $state<{ node: number | null; tab: string; test?: boolean }>({ node: null, tab: 'radio' });
  settingsSection = $state('user');
  settingsHighlight = $state<string | null>(null);
  flashDeviceKey = $state<string | null>(null);
  // A conversation opened from another screen: its composer takes the focus once it shows.
  composeFocus = $state(false);

  constructor(private deps: NavDeps = {}) {}

  openNode(num: number, action?: string) {
    this.nodeIntent = { num, action };
    this.view = 'nodes';
  }
  showOnMap(lat: number, lon: number) {
    this.mapFocus = { lat, lon };
    this.view = 'map';
  }
  openDiagnostics(node: number | null = null, tab = node === null ? 'radio' : 'node', test = false) {
    this.diag = { node, tab, test };
    this.view = 'diagnostics';
    this.deps.openDetail?.();
  }
  openSetting(section: string, highlight: string | null = null) {
    this.settingsSection = section;
    this.settingsHighlight = highlight;
    this.view = 'radio';
    this.deps.openDetail?.();
  }
  openFlasher(key: string | null = null) {
    this.flashDeviceKey = key;
    this.view = 'flash';
  }
}
