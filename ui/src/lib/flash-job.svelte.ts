// The Flash firmware screen's state: what the user chose (radio, board, firmware, how) and the
// flash job itself, from its start through its events to a result or a failure.
import type { FlashRequest, FlashResult, ReleaseList, ReleaseTarget } from './api';
import type { Board, FlashEvent } from './flash';
import { errorText } from './json';

export class FlashChoice {
  key = $state<string | null>(null);
  // The board the user picked, for the radio it was picked for: another selection forgets it.
  override = $state<{ key: string | null; board: Board } | null>(null);
  picker = $state(false);
  search = $state('');
  hardwareError = $state('');
  // Nothing is chosen at first: the public release list is asked for only once the user wants an
  // official release, so opening the screen makes no traffic.
  source = $state<'release' | 'file' | null>(null);
  releases = $state<ReleaseList | null>(null);
  releaseError = $state('');
  prerelease = $state(false);
  release = $state<string | null>(null);
  file = $state<string | null>(null);
  notesOpen = $state(false);
  targets = $state<ReleaseTarget[] | null>(null);
  variant = $state('');
  mode = $state<'update' | 'full'>('update');
  backup = $state(true);
  confirmErase = $state(false);

  private loadingReleases = false;

  constructor(
    key: string | null,
    private fetchReleases: () => Promise<ReleaseList>,
  ) {
    this.key = key;
  }

  chooseSource(id: 'release' | 'file') {
    this.source = id;
    if (id === 'release') this.loadReleases();
  }

  loadReleases() {
    if (this.releases || this.loadingReleases) return;
    this.loadingReleases = true;
    this.releaseError = '';
    this.fetchReleases()
      .then(
        (r) => {
          this.releases = r;
          this.release = r.stable[0]?.id ?? r.alpha[0]?.id ?? null;
        },
        (e) => {
          // The core's text names the address it tried; the cause goes to the console.
          console.warn('firmware releases:', errorText(e));
          this.releaseError = errorText(e);
        },
      )
      .finally(() => (this.loadingReleases = false));
  }
}

export class FlashJob {
  running = $state(false);
  events = $state<FlashEvent[]>([]);
  progress = $state<FlashEvent | null>(null);
  manual = $state<FlashEvent | null>(null);
  result = $state<FlashResult | null>(null);
  error = $state('');
  shown = $state(false); // the progress view, after a start until "Back"

  finished = $derived(!this.running && this.result !== null);
  failed = $derived(!this.running && this.error !== '');

  constructor(private flashStart: (req: FlashRequest) => Promise<FlashResult>) {}

  // A `flash` event of the core; one outside a run is dropped.
  onEvent(ev: FlashEvent) {
    if (!this.running) return;
    this.events.push(ev);
    if (ev.stage === 'manual') this.manual = ev;
    else {
      this.progress = ev;
      if (ev.stage !== 'prepare' && ev.stage !== 'bootloader') this.manual = null;
    }
  }

  // Runs the job to its end; `request` is built once the run has begun. Its failure is kept in
  // `error`.
  async start(request: () => FlashRequest) {
    this.running = true;
    this.shown = true;
    this.events = [];
    this.progress = null;
    this.manual = null;
    this.result = null;
    this.error = '';
    try {
      this.result = (await this.flashStart(request())) ?? { verifiedVersion: null, note: null, backupPath: null };
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.manual = null;
      this.running = false;
    }
  }

  // Back from the progress view to the choices.
  back() {
    this.shown = false;
    this.events = [];
    this.result = null;
    this.error = '';
  }
}
