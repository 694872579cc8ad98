// The running connection test, kept outside the Diagnostics screen so that leaving the screen
// neither loses its progress nor its report.
import type { ConnTestPlan, ConnTestResult, Listen } from './api';
import { stepText } from './diagnostics';
import { errorText, logFailure } from './json';

interface ConnTestDeps {
  run: (plan: ConnTestPlan) => Promise<ConnTestResult>;
  cancel: () => Promise<unknown>;
  listen: Listen;
}

export class ConnTestStore {
  // The node of the test running or last run; null before the first.
  node = $state<number | null>(null);
  running = $state(false);
  progress = $state('Starting…');
  error = $state('');
  result = $state<ConnTestResult | null>(null);
  // Counts finished tests, so a screen can reload what a test changes.
  finished = $state(0);

  constructor(private deps: ConnTestDeps) {}

  // Resolves when the test ends; its failure is kept in `error`.
  async start(plan: ConnTestPlan) {
    if (this.running) return;
    this.node = plan.node;
    this.running = true;
    this.progress = 'Starting…';
    this.error = '';
    this.result = null;
    const stop = this.deps.listen('zozi', (p) => {
      if (p.type !== 'connTest') return;
      const text = stepText(p.data);
      if (text !== null) this.progress = text;
    });
    try {
      this.result = await this.deps.run(plan);
    } catch (e) {
      this.error = errorText(e);
    } finally {
      stop();
      this.running = false;
      this.finished++;
    }
  }

  cancel() {
    return this.deps.cancel().catch(logFailure('stopping the connection test'));
  }

  // Back to the plan form for a node.
  reset() {
    if (this.running) return;
    this.result = null;
    this.error = '';
  }
}
