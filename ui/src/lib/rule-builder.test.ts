import { describe, expect, it } from 'vitest';
import { initialRule, INTERVALS, ruleText, stepLine, triggerLine, type RuleState, type RuleStep } from './rule-builder';

const rule = (r: Partial<RuleState>): RuleState => ({ ...initialRule(), ...r });
const step = (s: Partial<RuleStep>): RuleStep => ({ kind: 'send', text: '', channel: '1', node: '', ...s });

describe('the rule builder', () => {
  it('starts as a message rule on channel 1 that sends to channel 1', () => {
    expect(ruleText(initialRule())).toBe('when message on channel 1\n  meshtastic --sendtext "\u2026" --ch-index 1\n');
  });

  it.each([
    [{ containing: 'say "hi"' }, 'when message on channel 1 contains "say \'hi\'"'],
    [{ channel: '2', containing: 'status', from: '!0000beef' }, 'when message on channel 2 contains "status" from !0000beef'],
    [{ trigger: 'direct', from: '!0000beef' }, 'when direct message from !0000beef'],
    [{ trigger: 'direct', containing: 'ping' }, 'when direct message contains "ping"'],
    [{ trigger: 'silent', silentFor: '90 minutes' }, 'when node !a3f2c19e silent for 90 minutes'],
    [{ trigger: 'silent', node: '!12345678', silentFor: '1d' }, 'when node !12345678 silent for 1d'],
    [{ trigger: 'battery', node: '!12345678', battery: 15 }, 'when battery of !12345678 below 15'],
    [{ trigger: 'battery' }, 'when battery of !a3f2c19e below 30'],
    [{ trigger: 'appears' }, 'when a new node appears'],
    [{ trigger: 'appears', node: '!12345678' }, 'when node !12345678 appears'],
    [{ trigger: 'daily', dailyTime: '07:30' }, 'every day at 07:30'],
    [{ trigger: 'interval', interval: '3h' }, 'every 3h'],
    [{ trigger: 'connected' }, 'when connected'],
  ] as [Partial<RuleState>, string][])('trigger %j', (r, line) => expect(triggerLine(rule(r))).toBe(line));

  it.each([
    [{ text: 'Ack "ok"', channel: '0' }, 'meshtastic --sendtext "Ack \'ok\'" --ch-index 0'],
    [{ kind: 'dm', text: 'Got it, {sender}' }, 'meshtastic --sendtext "Got it, {sender}" --dest {sender_id}'],
    [{ kind: 'dm', node: '!12345678' }, 'meshtastic --sendtext "\u2026" --dest !12345678'],
    [{ kind: 'telemetry' }, 'meshtastic --request-telemetry --dest !a3f2c19e'],
    [{ kind: 'traceroute', node: '!12345678' }, 'meshtastic --traceroute !12345678'],
    [{ kind: 'log', text: 'He said "hi"' }, 'log He said "hi"'],
    [{ kind: 'log' }, 'log \u2026'],
  ] as [Partial<RuleStep>, string][])('step %j', (s, line) => expect(stepLine(step(s))).toBe(line));

  it('keeps a direct-message step to the sender under a time trigger, and indents every step', () => {
    const r = rule({ trigger: 'daily', steps: [step({ kind: 'dm', text: 'Hi' }), step({ kind: 'log', text: 'sent' })] });
    expect(ruleText(r)).toBe('every day at 20:00\n  meshtastic --sendtext "Hi" --dest {sender_id}\n  log sent\n');
  });

  it('labels the intervals in minutes and hours', () => {
    expect(INTERVALS.map((i) => i.label)).toEqual(['Every 5 minutes', 'Every 15 minutes', 'Every 30 minutes', 'Every 1 hour', 'Every 3 hours', 'Every 6 hours', 'Every 12 hours']);
  });
});
