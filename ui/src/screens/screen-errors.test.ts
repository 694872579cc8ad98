// @vitest-environment happy-dom
// Screens against a stand-in core whose reads and actions fail: each says the core's sentence
// where it would have shown what it read, or where the user would take the action for done.
import { flushSync, mount, tick, unmount } from 'svelte';
import { beforeAll, describe, expect, it } from 'vitest';

const FAILURES: Record<string, string> = {
  script_logs: "The script's log couldn't be read.",
  traceroutes: "The stored routes couldn't be read.",
  survey_stop: 'The survey could not be stopped: the history is locked.',
  survey_export: "Couldn't save /home/me/ring.csv: the disk is full.",
  node_action: 'Vantrel isn\'t connected to a radio',
};
const ring = { id: 4, kind: 'wardrive', name: 'Ring road', started: 1_700_000_000_000, ended: null, samples: 3, withPosition: 3 };
const answers: Record<string, unknown> = {
  scripts_list: [{ id: 's1', name: 'Relay check', source: 'log hi\n', perms: { settings: false, danger: false }, sendIntervalSecs: 30 }],
  scripts_status: [],
  surveys_list: [ring],
  survey_samples: [],
  position_status: { sources: [] },
  'plugin:dialog|save': '/home/me/ring.csv',
};

let stores: typeof import('../lib/stores.svelte');
beforeAll(async () => {
  (window as any).__VANTREL_IPC__ = {
    invoke: async (name: string) => {
      if (name in FAILURES) throw new Error(FAILURES[name]);
      if (!(name in answers)) throw new Error(`Command ${name} not found`);
      return JSON.stringify(answers[name]);
    },
    listen: () => () => {},
  };
  stores = await import('../lib/stores.svelte');
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};
function show(component: any) {
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount(component, { target });
  flushSync();
  return { target, close: () => unmount(app) };
}

describe('screens that read from the core', () => {
  it("Scripts says when an opened script's log can't be read", async () => {
    stores.storage.storage = { mode: 'keyring', unlocked: true };
    const { target, close } = show((await import('./scripts/ScriptsScreen.svelte')).default);
    await settle();
    (target.querySelector('[data-script="s1"] button') as HTMLElement).click();
    await settle();
    expect(target.querySelector('[data-testid="editor-bar"]')).not.toBeNull();
    expect(target.querySelector('[data-testid="script-banner"]')?.textContent).toBe(FAILURES.script_logs);
    close();
  });

  it("Nodes says when a picked node's stored routes can't be read", async () => {
    stores.chat.open = true;
    stores.chat.nodes = { 7: { num: 7, info: { num: 7, user: { longName: 'Hilltop', shortName: 'HT' } } } as any };
    const { target, close } = show((await import('./nodes/NodesScreen.svelte')).default);
    stores.nav.openNode(7);
    await settle();
    expect(target.querySelector('[data-testid="detail-name"]')?.textContent).toBe('Hilltop');
    expect(target.querySelector('[data-testid="node-result"]')?.textContent?.trim()).toBe(FAILURES.traceroutes);
    close();
  });

  // Actions whose failure the user would otherwise take for success: each says the core's sentence.
  it.each([
    ['Stop recording', 'survey_stop'],
    ['CSV', 'survey_export'],
  ])("Survey says when %s fails", async (label, cmd) => {
    stores.radio.connected = true;
    stores.survey.status = { active: ring, pingSecs: null, pingsSent: 0 } as any;
    const { target, close } = show((await import('./survey/SurveyScreen.svelte')).default);
    await settle();
    await stores.survey.select(ring.id);
    await settle();
    const button = [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === label) as HTMLButtonElement;
    expect(button).toBeTruthy();
    button.click();
    await settle();
    await settle();
    expect(target.querySelector('[data-testid="survey-action-error"]')?.textContent).toBe(FAILURES[cmd]);
    close();
  });

  it.each(['Favourite', 'Ignore'])('the node menu says when %s fails', async (label) => {
    stores.radio.connected = true;
    stores.chat.nodes = { 7: { num: 7, info: { num: 7, user: { longName: 'Hilltop', shortName: 'HT' } } } as any };
    const told: string[] = [];
    const alert = window.alert;
    window.alert = (text?: unknown) => void told.push(String(text));
    try {
      const item = stores.nodeMenu(7, 'chat').find((i) => !!i && i !== '-' && i.label === label) as { run: () => unknown };
      await item.run();
      await settle();
      expect(told).toEqual([FAILURES.node_action]);
    } finally {
      window.alert = alert;
    }
  });
});
