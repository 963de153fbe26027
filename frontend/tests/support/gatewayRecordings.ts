// Events of the pinned gateway as recorded from it, with RUN standing for the
// send's idempotency key and KEY for the page's conversation key.

/** Event names and payloads, in the order the gateway sent them. */
export type Recorded = [string, Record<string, unknown>][];

/** The recorded events with the placeholders filled in. */
export function filled(events: Recorded, runId: string, key: string): Recorded {
  return events.map(([name, payload]) => [
    name,
    JSON.parse(JSON.stringify(payload).replaceAll('RUN', runId).replaceAll('KEY', key)),
  ]);
}

// What the pinned gateway sends for a send whose provider stream breaks once
// (recorded from the real gateway; RUN is the send's idempotency key, KEY the
// page's conversation key): the first attempt's events as usual, then the
// "chat" error, then the gateway's second attempt as "agent" events only.
export const TEXT1 = 'Reply 1: **received** "Tell the whole story".';
export const TEXT2 = `Reply 2: **received** "Tell the whole story".\n\n\`\`\`js\nconst answer = 42;\nconsole.log(answer);\n\`\`\`\n\nDone.`;
export const msg = (text: string) => ({ timestamp: 1, content: [{ type: 'text', text }], role: 'assistant' });
export const CUT_ONCE: Recorded = [
  ['agent', { stream: 'lifecycle', data: { phase: 'start' }, sessionKey: 'agent:main:KEY', runId: 'RUN', seq: 1 }],
  ['agent', { stream: 'assistant', data: { delta: TEXT1.slice(0, 19), text: TEXT1.slice(0, 19) }, sessionKey: 'agent:main:KEY', runId: 'RUN', seq: 2 }],
  ['chat', { runId: 'RUN', state: 'delta', sessionKey: 'agent:main:KEY', seq: 2, message: msg(TEXT1.slice(0, 19)) }],
  ['agent', { stream: 'assistant', data: { delta: TEXT1.slice(19), text: TEXT1 }, sessionKey: 'agent:main:KEY', runId: 'RUN', seq: 3 }],
  ['chat', { runId: 'RUN', state: 'delta', sessionKey: 'agent:main:KEY', seq: 3, message: msg(TEXT1) }],
  ['agent', { stream: 'lifecycle', data: { phase: 'error', error: 'terminated' }, sessionKey: 'agent:main:KEY', runId: 'RUN', seq: 4 }],
  ['chat', { runId: 'RUN', state: 'error', errorMessage: 'terminated', sessionKey: 'agent:main:KEY', seq: 4 }],
  ['agent', { runId: 'RUN', stream: 'lifecycle', data: { phase: 'start' }, seq: 5 }],
  ['agent', { runId: 'RUN', stream: 'assistant', data: { delta: TEXT2.slice(0, 19), text: TEXT2.slice(0, 19) }, seq: 6 }],
  ['agent', { runId: 'RUN', stream: 'assistant', data: { delta: TEXT2.slice(19, 60), text: TEXT2.slice(0, 60) }, seq: 7 }],
  ['agent', { runId: 'RUN', stream: 'assistant', data: { delta: TEXT2.slice(60), text: TEXT2 }, seq: 8 }],
  ['agent', { runId: 'RUN', stream: 'lifecycle', data: { phase: 'end' }, seq: 9 }],
];

// A provider that fails every attempt (429, 500): the "chat" error after the
// first, then three more attempts, each only as "agent" events.
export const GIVEN_UP: Recorded = [
  ['agent', { stream: 'lifecycle', data: { phase: 'start' }, sessionKey: 'agent:main:KEY', runId: 'RUN', seq: 1 }],
  ['agent', { stream: 'lifecycle', data: { phase: 'error', error: '500 overloaded' }, sessionKey: 'agent:main:KEY', runId: 'RUN', seq: 2 }],
  ['chat', { runId: 'RUN', state: 'error', errorMessage: '500 overloaded', sessionKey: 'agent:main:KEY', seq: 2 }],
  ...[3, 5, 7].flatMap((seq): [string, Record<string, unknown>][] => [
    ['agent', { runId: 'RUN', stream: 'lifecycle', data: { phase: 'start' }, seq }],
    ['agent', { runId: 'RUN', stream: 'lifecycle', data: { phase: 'error', error: '500 overloaded' }, seq: seq + 1 }],
  ]),
];

