import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ChatReplies, RUNS_KEPT, type Streams } from '../src/gateway/replies';
import type { ChatMessage } from '../src/gateway/protocol';
import { CUT_ONCE, GIVEN_UP, TEXT1, TEXT2, filled, msg, type Recorded } from './support/gatewayRecordings';

// The chat's bookkeeping without a socket: the requests are answered by the
// test, and the events are fed in as the gateway sends them.
function chat(runsKept?: number) {
  const state = {
    messages: [] as ChatMessage[],
    streams: {} as Streams,
    replyErrors: {} as Readonly<Record<string, string>>,
    error: null as string | null,
  };
  type Request = { params: Record<string, unknown>; answer: (payload: unknown) => void; fail: (e: Error) => void };
  const sends: Request[] = [];
  const aborts: Request[] = [];
  const replies = new ChatReplies(
    (method, params) =>
      new Promise((resolve, reject) => {
        expect(['chat.send', 'chat.abort']).toContain(method);
        (method === 'chat.send' ? sends : aborts).push({ params: params as Record<string, unknown>, answer: resolve, fail: reject });
      }),
    {
      messages: (m) => (state.messages = m),
      streams: (s) => (state.streams = s),
      replyErrors: (e) => (state.replyErrors = e),
      error: (e) => (state.error = e),
    },
    runsKept,
  );
  /** Sends `question` into `key`; the gateway runs it under the send's idempotency key. */
  const ask = async (question: string, key: string) => {
    replies.send(question, key);
    const send = sends.at(-1)!;
    const runId = send.params.idempotencyKey as string;
    send.answer({ runId, status: 'started' });
    await Promise.resolve();
    return runId;
  };
  const text = (t: string) => ({ role: 'assistant', content: [{ type: 'text', text: t }], timestamp: 1 });
  const gateway = {
    delta: (runId: string, key: string, t: string) =>
      replies.handleEvent({ runId, sessionKey: `agent:main:${key}`, state: 'delta', message: text(t) }),
    final: (runId: string, key: string, t: string) =>
      replies.handleEvent({ runId, sessionKey: `agent:main:${key}`, state: 'final', message: text(t) }),
    error: (runId: string, key: string, errorMessage?: string) =>
      replies.handleEvent({ runId, sessionKey: `agent:main:${key}`, state: 'error', errorMessage }),
  };
  /** The conversation as the view shows it: each message with its marks. */
  const shown = (key: string) =>
    state.messages
      .filter((m) => m.sessionKey === key)
      .map((m) =>
        [
          `${m.role}: ${m.content}`,
          m.ending && `[${m.ending}]`,
          m.sendError !== undefined && `[not sent: ${m.sendError}]`,
          m.replyError !== undefined && `[failed: ${m.replyError}]`,
        ]
          .filter(Boolean)
          .join(' '),
      );
  return { state, replies, ask, gateway, shown, sends, aborts };
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('ChatReplies errors', () => {
  it.each([
    ['a provider refusing the key', '401 Incorrect API key provided'],
    ['a rate limit', '429 Rate limit reached for requests'],
    ['a provider failure', '500 Internal server error'],
    ['a broken stream given up on', 'terminated'],
    ['no text at all', ''],
  ])('keeps %s with its question, in its conversation only, through later answers', async (_name, reason) => {
    const { state, ask, gateway, shown, replies } = chat();
    const a1 = await ask('first in A', 'a');
    gateway.delta(a1, 'a', 'half of the');
    gateway.error(a1, 'a', reason);
    expect(state.streams).toEqual({});
    // What streamed stays, cut off; the question says why.
    expect(shown('a')).toEqual([`user: first in A [failed: ${reason}]`, 'assistant: half of the [interrupted]']);
    expect(state.replyErrors).toEqual({ a: reason });
    expect(state.error).toBeNull();

    // Another conversation asks and is answered: it shows no error.
    const b1 = await ask('first in B', 'b');
    gateway.final(b1, 'b', 'answer B');
    expect(shown('b')).toEqual(['user: first in B', 'assistant: answer B']);
    expect(state.replyErrors).toEqual({ a: reason });
    expect(state.error).toBeNull();

    // A later answer in A takes the conversation's error away, not the question's mark.
    const a2 = await ask('second in A', 'a');
    expect(state.replyErrors).toEqual({});
    gateway.final(a2, 'a', 'answer two');
    expect(shown('a')).toEqual([
      `user: first in A [failed: ${reason}]`,
      'assistant: half of the [interrupted]',
      'user: second in A',
      'assistant: answer two',
    ]);
    replies.interrupt();
    expect(shown('a')).toHaveLength(4);
  });

  it('marks the question of a reply that failed before any text, and of a queued send answered in a turn of its own', async () => {
    const { state, ask, gateway, shown, replies } = chat();
    const a1 = await ask('q1', 's');
    const a2 = await ask('q2', 's');
    // Queued behind the first: ended at once under the key as sent.
    replies.handleEvent({ runId: a2, sessionKey: 's', state: 'final' });
    gateway.error(a1, 's', '429 slow down');
    expect(state.streams).toEqual({ s: '' });
    gateway.delta('turn-2', 's', 'par');
    gateway.error('turn-2', 's', '500 boom');
    expect(state.streams).toEqual({});
    expect(shown('s')).toEqual([
      'user: q1 [failed: 429 slow down]',
      'user: q2 [failed: 500 boom]',
      'assistant: par [interrupted]',
    ]);
    expect(state.replyErrors).toEqual({ s: '500 boom' });
  });

  it('files an error of a run no question of this page asked in the conversation it names, and one of no conversation for the whole chat', async () => {
    const { state, ask, shown, replies } = chat();
    await ask('mine', 'a');
    replies.handleEvent({ runId: 'foreign', sessionKey: 'agent:main:b', state: 'delta', message: { content: 'x' } });
    replies.handleEvent({ runId: 'foreign', sessionKey: 'agent:main:b', state: 'error', errorMessage: 'boom' });
    expect(shown('b')).toEqual(['assistant: x [interrupted] [failed: boom]']);
    expect(shown('a')).toEqual(['user: mine']);
    expect(state.streams).toEqual({ a: '' });
    replies.handleEvent({ runId: 'nowhere', state: 'error', errorMessage: 'lost' });
    expect(state.error).toBe('lost');
  });
});

function play(replies: ChatReplies, events: Recorded, runId: string, key: string, until = events.length) {
  for (const [name, payload] of filled(events.slice(0, until), runId, key)) {
    if (name === 'chat') replies.handleEvent(payload);
    else replies.handleAgentEvent(payload);
  }
}

describe('ChatReplies runs the gateway tries again', () => {
  it('shows the answer of the attempt that succeeds after a broken stream, in its own conversation', async () => {
    const { state, ask, shown, replies } = chat();
    const run = await ask('Tell the whole story', 'a');
    const other = await ask('meanwhile', 'b');
    play(replies, CUT_ONCE, run, 'a', 7);
    // The gateway gave the first attempt up: what streamed stays, marked.
    expect(shown('a')).toEqual(['user: Tell the whole story [failed: terminated]', `assistant: ${TEXT1} [interrupted]`]);
    expect(state.streams).toEqual({ b: '' });
    expect(state.replyErrors).toEqual({ a: 'terminated' });
    play(replies, CUT_ONCE.slice(7, 9), run, 'a');
    // Its next attempt streams in place of what the failure left.
    expect(shown('a')).toEqual(['user: Tell the whole story']);
    expect(state.streams).toEqual({ a: TEXT2.slice(0, 19), b: '' });
    expect(state.replyErrors).toEqual({});
    play(replies, CUT_ONCE.slice(9), run, 'a');
    expect(shown('a')).toEqual(['user: Tell the whole story', `assistant: ${TEXT2}`]);
    expect(shown('b')).toEqual(['user: meanwhile']);
    expect(state.streams).toEqual({ b: '' });
    // A "chat" final for it, should one come, adds nothing.
    replies.handleEvent({ runId: run, sessionKey: 'agent:main:a', state: 'final', message: msg(TEXT2) });
    expect(shown('a')).toHaveLength(2);
    replies.handleEvent({ runId: other, sessionKey: 'agent:main:b', state: 'final', message: msg('B') });
    expect(shown('b')).toEqual(['user: meanwhile', 'assistant: B']);
  });

  it('takes "chat" events of a failed run as its next attempt too, but not its abort', async () => {
    const { ask, gateway, shown, replies } = chat();
    const run = await ask('q', 'a');
    gateway.delta(run, 'a', 'part');
    gateway.error(run, 'a', 'terminated');
    replies.handleEvent({ runId: run, sessionKey: 'agent:main:a', state: 'aborted' });
    expect(shown('a')).toEqual(['user: q [failed: terminated]', 'assistant: part [interrupted]']);
    gateway.delta(run, 'a', 'whole');
    expect(shown('a')).toEqual(['user: q']);
    gateway.final(run, 'a', 'whole answer');
    expect(shown('a')).toEqual(['user: q', 'assistant: whole answer']);
    // Failing again is reported again.
    gateway.error(run, 'a', '500 again');
    expect(shown('a')).toEqual(['user: q [failed: 500 again]', 'assistant: whole answer']);
  });

  // The gateway keeps these out of its "chat" events. Its "agent" events
  // carry a silent reply's start, and then nothing more of it.
  it.each([
    ['a silent reply', ['NO', 'NO_RE'], ['', ''], 'assistant:  [noReply]'],
    ['an answer that starts as one could', ['NO', 'NO.', 'NO. Not today.'], ['', 'NO.', 'NO. Not today.'], 'assistant: NO. Not today.'],
    ['a one-word answer that is the start of one', ['NO'], [''], 'assistant: NO'],
  ])('streams and files an attempt that is %s as the gateway does', async (_name, texts, streamed, filed) => {
    const { state, ask, gateway, shown, replies } = chat();
    const run = await ask('q', 'a');
    gateway.delta(run, 'a', 'part');
    gateway.error(run, 'a', 'terminated');
    replies.handleAgentEvent({ runId: run, stream: 'lifecycle', data: { phase: 'start' } });
    texts.forEach((text, i) => {
      replies.handleAgentEvent({ runId: run, stream: 'assistant', data: { text } });
      expect(state.streams).toEqual({ a: streamed[i] });
    });
    replies.handleAgentEvent({ runId: run, stream: 'lifecycle', data: { phase: 'end' } });
    expect(shown('a')).toEqual(['user: q', filed]);
    expect(state.streams).toEqual({});
  });

  it('goes on with an attempt under way when the socket drops and comes back', async () => {
    const { state, ask, shown, replies } = chat();
    const run = await ask('Tell the whole story', 'a');
    play(replies, CUT_ONCE, run, 'a', 9);
    expect(state.streams).toEqual({ a: TEXT2.slice(0, 19) });
    replies.interrupt();
    // What streamed stays, marked, while the socket is away.
    expect(shown('a')).toEqual(['user: Tell the whole story', `assistant: ${TEXT2.slice(0, 19)} [interrupted]`]);
    expect(state.streams).toEqual({});
    // After the reconnect the attempt's later events take its place.
    play(replies, CUT_ONCE.slice(9, 10), run, 'a');
    expect(shown('a')).toEqual(['user: Tell the whole story']);
    expect(state.streams).toEqual({ a: TEXT2.slice(0, 60) });
    play(replies, CUT_ONCE.slice(10), run, 'a');
    expect(shown('a')).toEqual(['user: Tell the whole story', `assistant: ${TEXT2}`]);
    expect(state.streams).toEqual({});
  });

  it('ends as interrupted an attempt whose end came while the socket was away', async () => {
    const { state, ask, shown, replies } = chat();
    const run = await ask('q', 'a');
    play(replies, CUT_ONCE, run, 'a', 9);
    replies.interrupt();
    // No more event of it: what is kept stays.
    const next = await ask('next', 'a');
    replies.handleEvent({ runId: next, sessionKey: 'agent:main:a', state: 'final', message: msg('B') });
    expect(shown('a')).toEqual(['user: q', `assistant: ${TEXT2.slice(0, 19)} [interrupted]`, 'user: next', 'assistant: B']);
    expect(state.streams).toEqual({});
  });

  it('keeps the error with its question when every attempt fails, and what a later attempt streamed', async () => {
    const { state, ask, shown, replies } = chat();
    const run = await ask('q', 'a');
    play(replies, GIVEN_UP, run, 'a');
    expect(shown('a')).toEqual(['user: q [failed: 500 overloaded]']);
    expect(state.streams).toEqual({});
    // An attempt that streams part and breaks again ends the same way, with its own part.
    replies.handleAgentEvent({ runId: run, stream: 'assistant', data: { text: 'part' } });
    expect(state.streams).toEqual({ a: 'part' });
    replies.handleAgentEvent({ runId: run, stream: 'lifecycle', data: { phase: 'error', error: 'terminated' } });
    expect(shown('a')).toEqual(['user: q [failed: terminated]', 'assistant: part [interrupted]']);
    expect(state.streams).toEqual({});
    // The "agent" events of a run that did not fail are not read.
    const next = await ask('next', 'a');
    replies.handleAgentEvent({ runId: next, stream: 'assistant', data: { text: 'not from chat' } });
    replies.handleAgentEvent({ runId: next, stream: 'lifecycle', data: { phase: 'end' } });
    expect(state.streams).toEqual({ a: '' });
  });
});

describe('ChatReplies stopping a reply', () => {
  it("asks the gateway to abort the run of the conversation's reply, and keeps what streamed, marked as cut off", async () => {
    const { state, ask, gateway, shown, replies, aborts } = chat();
    const a1 = await ask('long question', 'a');
    const b1 = await ask('other', 'b');
    gateway.delta(a1, 'a', 'half of the');
    gateway.delta(b1, 'b', 'B so far');
    replies.stop('a');
    expect(aborts.map((r) => r.params)).toEqual([{ sessionKey: 'a', runId: a1 }]);
    // The reply stays in progress until the gateway ends its run.
    expect(state.streams).toEqual({ a: 'half of the', b: 'B so far' });
    aborts[0].answer({ ok: true, aborted: true, runIds: [a1] });
    // As the pinned gateway ends an aborted run: under the key as sent, with the text so far.
    replies.handleEvent({ runId: a1, sessionKey: 'a', state: 'aborted', stopReason: 'rpc', message: msg('half of the') });
    expect(state.streams).toEqual({ b: 'B so far' });
    expect(shown('a')).toEqual(['user: long question', 'assistant: half of the [interrupted]']);
    expect(state.error).toBeNull();
  });

  it('stops a reply awaited before its first text, and does nothing where no reply is under way', async () => {
    const { state, ask, shown, replies, aborts } = chat();
    replies.stop('a');
    const a1 = await ask('q', 'a');
    replies.stop('b');
    expect(aborts).toEqual([]);
    replies.stop('a');
    expect(aborts.map((r) => r.params)).toEqual([{ sessionKey: 'a', runId: a1 }]);
    replies.handleEvent({ runId: a1, sessionKey: 'a', state: 'aborted', stopReason: 'rpc' });
    expect(state.streams).toEqual({});
    expect(shown('a')).toEqual(['user: q', 'assistant:  [interrupted]']);
  });

  it('says so in the banner when the abort cannot be sent, and the reply goes on', async () => {
    const { state, ask, gateway, replies, aborts } = chat();
    const a1 = await ask('q', 'a');
    gateway.delta(a1, 'a', 'part');
    replies.stop('a');
    aborts[0].fail(new Error('gateway not connected'));
    await Promise.resolve();
    await Promise.resolve();
    expect(state.error).toBe('Error: gateway not connected');
    expect(state.streams).toEqual({ a: 'part' });
  });
});

describe('ChatReplies remembers', () => {
  // Private bookkeeping, read to show that a page open for long does not grow it.
  const sizes = (replies: ChatReplies) => {
    const of = replies as unknown as Record<string, Map<string, unknown>>;
    return ['runSessions', 'runQuestions', 'failedRuns', 'failedSends'].map((name) => of[name].size);
  };

  it('the newest runs only, however many are sent', async () => {
    const { ask, gateway, shown, replies, sends } = chat(3);
    for (let i = 0; i < 8; i++) {
      const run = await ask(`q${i}`, 'a');
      gateway.error(run, 'a', `e${i}`);
      replies.send(`lost ${i}`, 'a');
      sends.at(-1)!.fail(new Error('offline'));
      await Promise.resolve();
      await Promise.resolve();
    }
    expect(sizes(replies).every((size) => size <= 3)).toBe(true);
    // A late event of a recent run still finds its conversation and question.
    const last = sends.at(-2)!.params.idempotencyKey as string;
    gateway.delta(last, 'b', 'again');
    gateway.final(last, 'b', 'again, whole');
    expect(shown('a').slice(-3)).toEqual(['user: q7', 'user: lost 7 [not sent: offline]', 'assistant: again, whole']);
    expect(shown('b')).toEqual([]);
  });

  it(`at most ${RUNS_KEPT} runs by default`, async () => {
    const { ask, gateway, replies } = chat();
    for (let i = 0; i < RUNS_KEPT + 20; i++) gateway.error(await ask('q', 'a'), 'a', 'e');
    expect(Math.max(...sizes(replies))).toBe(RUNS_KEPT);
  });
});
