import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { useGateway } from '../src/hooks/useGateway';
import type { GatewayTimings } from '../src/gateway/connection';
import type { ChatMessage } from '../src/gateway/protocol';
import { installShell, removeShell, type FakeShell, type Handler } from './support/fakeShell';
import {
  makeDevice,
  signedText,
  startGateway,
  verifyDevice,
  type FakeGateway,
  type GatewayOptions,
} from './support/fakeGateway';
import { CUT_ONCE, TEXT1, TEXT2, filled } from './support/gatewayRecordings';

const FAST: GatewayTimings = { initialBackoffMs: 20, maxBackoffMs: 160, challengeTimeoutMs: 300 };
const TOKEN = 'gateway-token-0123';

let gateway: FakeGateway | null = null;
let logs: { level: string; args: unknown[] }[] = [];
const spies: MockInstance[] = [];

beforeEach(() => {
  logs = [];
  for (const level of ['info', 'warn', 'error'] as const) {
    spies.push(
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
        logs.push({ level, args });
      }),
    );
  }
});

afterEach(async () => {
  cleanup();
  removeShell();
  if (gateway) await gateway.close();
  gateway = null;
});

function texts(level?: string): string[] {
  return logs.filter((l) => !level || l.level === level).map((l) => String(l.args[0]));
}

function reconnectDelays(): number[] {
  return texts('info')
    .map((t) => /^\[useGateway\] reconnecting in (\d+)ms$/.exec(t))
    .filter((m): m is RegExpExecArray => m !== null)
    .map((m) => Number(m[1]));
}

async function setup(
  opts: {
    gateway?: GatewayOptions;
    state?: string;
    handlers?: Record<string, Handler>;
    timings?: Partial<GatewayTimings>;
  } = {},
) {
  gateway = await startGateway(opts.gateway);
  const device = makeDevice();
  const info = { port: gateway.port, token: TOKEN, state: opts.state ?? 'Running' };
  const shell: FakeShell = installShell({
    get_gateway_info: () => ({ ...info }),
    get_device_info: () => device.info,
    sign_device_auth: (args) => device.sign(args.payload as string),
    ...opts.handlers,
  });
  const hook = renderHook(() => useGateway({ ...FAST, ...opts.timings }));
  return { gw: gateway, shell, hook, device, info };
}

async function connectedHook(opts: Parameters<typeof setup>[0] = {}) {
  const ctx = await setup(opts);
  const conn = await ctx.gw.nextConnection();
  await waitFor(() => expect(ctx.hook.result.current.connected).toBe(true));
  return { ...ctx, conn };
}

describe('useGateway connection', () => {
  it('answers the challenge with a signed connect request and becomes connected', async () => {
    const { gw, hook, device, shell } = await setup();
    const conn = await gw.nextConnection();
    const frame = await conn.request('connect');
    await waitFor(() => expect(hook.result.current.connected).toBe(true));
    expect(hook.result.current.error).toBeNull();

    // Compact JSON with the keys in the documented order.
    const raw = conn.raw[0];
    expect(raw).toBe(JSON.stringify(JSON.parse(raw)));
    expect(Object.keys(frame)).toEqual(['type', 'id', 'method', 'params']);
    expect(frame.type).toBe('req');
    expect(frame.id).toMatch(/^mg-\d+-\d+$/);
    const p = frame.params!;
    expect(Object.keys(p)).toEqual([
      'minProtocol',
      'maxProtocol',
      'client',
      'role',
      'scopes',
      'caps',
      'auth',
      'userAgent',
      'locale',
      'device',
    ]);
    expect(p.minProtocol).toBe(3);
    expect(p.maxProtocol).toBe(3);
    expect(p.client).toEqual({
      id: 'openclaw-macos',
      version: '0.1.0',
      platform: navigator.platform || 'desktop',
      mode: 'ui',
    });
    expect(Object.keys(p.client)).toEqual(['id', 'version', 'platform', 'mode']);
    expect(p.role).toBe('operator');
    expect(p.scopes).toEqual(['operator.admin', 'operator.read', 'operator.write', 'operator.approvals']);
    expect(p.caps).toEqual([]);
    expect(p.auth).toEqual({ token: TOKEN });
    expect(p.userAgent).toBe(navigator.userAgent);
    expect(p.locale).toBe(navigator.language);
    expect(Object.keys(p.device)).toEqual(['id', 'publicKey', 'signature', 'signedAt', 'nonce']);
    expect(p.device.id).toBe(device.info.device_id);
    expect(p.device.publicKey).toBe(device.info.public_key);
    expect(p.device.signature).toHaveLength(86);
    expect(p.device.nonce).toBe('nonce-1');
    expect(typeof p.device.signedAt).toBe('number');

    // The signature covers the v2 text built from these very values.
    expect(verifyDevice(p)).toBe(true);
    expect(shell.callsOf('sign_device_auth')).toEqual([{ payload: signedText(p) }]);
    expect(signedText(p)).toBe(
      `v2|${device.info.device_id}|openclaw-macos|ui|operator|operator.admin,operator.read,operator.write,operator.approvals|${p.device.signedAt}|${TOKEN}|nonce-1`,
    );
    expect(texts()).toEqual([
      `[useGateway] opening ws://127.0.0.1:${gw.port}`,
      '[useGateway] websocket opened, waiting for connect.challenge...',
    ]);
  });

  it('closes with 4008 "connect failed" when the connect request is rejected', async () => {
    const { gw, hook } = await setup({
      gateway: { onConnect: (c, f) => c.respond(f.id!, false, { message: 'pairing required' }) },
    });
    const conn = await gw.nextConnection();
    expect(await conn.closed).toEqual({ code: 4008, reason: 'connect failed' });
    expect(hook.result.current.connected).toBe(false);
    const failure = logs.find((l) => l.args[0] === '[useGateway] connect handshake failed');
    expect((failure?.args[1] as Error).message).toBe('pairing required');
  });

  it('rejects a response without an error text as "request failed"', async () => {
    const { gw } = await setup({ gateway: { onConnect: (c, f) => c.send({ type: 'res', id: f.id, ok: false }) } });
    const conn = await gw.nextConnection();
    expect((await conn.closed).code).toBe(4008);
    const failure = logs.find((l) => l.args[0] === '[useGateway] connect handshake failed');
    expect((failure?.args[1] as Error).message).toBe('request failed');
  });

  it.each([
    ['no challenge at all', () => {}],
    ['a challenge without a nonce', (c: any) => c.send({ type: 'event', event: 'connect.challenge', payload: {} })],
    ['a challenge with an empty nonce', (c: any) => c.challenge('')],
  ])('closes with 4009 "challenge timeout" after %s', async (_name, onConnection) => {
    const { gw } = await setup({ gateway: { onConnection } });
    const conn = await gw.nextConnection();
    const opened = Date.now();
    expect(await conn.closed).toEqual({ code: 4009, reason: 'challenge timeout' });
    expect(Date.now() - opened).toBeGreaterThanOrEqual(FAST.challengeTimeoutMs - 20);
    expect(conn.frames).toEqual([]);
    expect(texts('warn')).toContain('[useGateway] connect.challenge not received within 10s, closing');
  });

  it('does not cut off a connect request still unanswered after the challenge limit', async () => {
    const { gw, hook } = await setup({ gateway: { onConnect: () => {} } });
    const conn = await gw.nextConnection();
    await conn.request('connect');
    await new Promise((r) => setTimeout(r, FAST.challengeTimeoutMs * 2));
    expect(conn.socket.readyState).toBe(conn.socket.OPEN);
    expect(hook.result.current.connected).toBe(false);
  });

  it('sends one connect for two challenges on the same socket', async () => {
    const { gw, hook } = await setup({ gateway: { onConnection: (c) => (c.challenge('n1'), c.challenge('n2')) } });
    const conn = await gw.nextConnection();
    await waitFor(() => expect(hook.result.current.connected).toBe(true));
    await new Promise((r) => setTimeout(r, 50));
    expect(conn.frames.filter((f) => f.method === 'connect')).toHaveLength(1);
    expect(conn.frames[0].params!.device.nonce).toBe('n1');
  });

  it('connects without device when the device info fails, and asks again next time', async () => {
    let failures = 1;
    const ctx = await setup({
      handlers: {
        get_device_info: () => {
          if (failures-- > 0) throw 'identity unavailable';
          return makeDevice().info;
        },
      },
      gateway: { onConnect: (c, f) => c.respond(f.id!, true) },
    });
    const first = await ctx.gw.nextConnection();
    const f1 = await first.request('connect');
    expect('device' in f1.params!).toBe(false);
    expect(texts('error')).toContain('[useGateway] failed to get device info');
    await waitFor(() => expect(ctx.hook.result.current.connected).toBe(true));

    first.socket.close(1001, 'restart');
    const second = await ctx.gw.nextConnection();
    const f2 = await second.request('connect');
    expect(f2.params!.device).toBeDefined();
    await waitFor(() => expect(ctx.hook.result.current.connected).toBe(true));
    second.socket.close(1001, 'restart');
    const third = await ctx.gw.nextConnection();
    await third.request('connect');
    // Fetched once successfully, then kept.
    expect(ctx.shell.callsOf('get_device_info')).toHaveLength(2);
  });

  it('connects without device when signing fails', async () => {
    const { gw } = await setup({
      handlers: { sign_device_auth: () => { throw 'sign failed'; } },
      gateway: { onConnect: (c, f) => c.respond(f.id!, true) },
    });
    const conn = await gw.nextConnection();
    const frame = await conn.request('connect');
    expect('device' in frame.params!).toBe(false);
    expect(texts('error')).toContain('[useGateway] failed to sign device auth');
  });

  it('drops frames that are not JSON and ignores unknown response ids', async () => {
    const { conn, hook } = await connectedHook();
    conn.socket.send('not json{');
    conn.send({ type: 'res', id: 'mg-0-999', ok: true, payload: {} });
    conn.send({ type: 'other' });
    await waitFor(() => expect(texts('error')).toContain('[useGateway] message parse error'));
    const parse = logs.find((l) => l.args[0] === '[useGateway] message parse error');
    expect(parse?.args[1]).toBe('not json{');
    expect(hook.result.current.connected).toBe(true);
  });

  it('reports an init error when the first gateway query fails', async () => {
    const { hook, gw } = await setup({ handlers: { get_gateway_info: () => { throw 'no state'; } } });
    await waitFor(() => expect(hook.result.current.error).toBe('Failed to connect to gateway'));
    expect(texts('error')).toContain('[useGateway] init error');
    expect(gw.connections).toHaveLength(0);
  });
});

describe('useGateway reconnects', () => {
  it('doubles the wait after each close up to the limit while the gateway runs', async () => {
    // The gateway drops every socket right after it opens.
    const { gw } = await setup({ gateway: { onConnection: (c) => c.socket.close(1011, 'busy') } });
    await waitFor(() => expect(gw.connections.length).toBeGreaterThanOrEqual(6), { timeout: 5000 });
    expect(reconnectDelays().slice(0, 5)).toEqual([20, 40, 80, 160, 160]);
    expect(texts('warn')).toContain('[useGateway] closed code=1011 reason=busy');
  });

  it('waits twice per close while the gateway is not running', async () => {
    const state = { value: 'Running' };
    const { gw, shell } = await setup({
      gateway: { onConnection: (c) => c.socket.close(1011, 'busy') },
    });
    shell.handlers.get_gateway_info = () => ({ port: gw.port, token: TOKEN, state: state.value });
    await gw.nextConnection();
    state.value = 'Stopped';
    await waitFor(() => expect(gw.connections.length).toBeGreaterThanOrEqual(4), { timeout: 5000 });
    // 20 before the query, 40 before the socket; 80 then 160; 160 then 160.
    expect(reconnectDelays().slice(0, 3)).toEqual([20, 80, 160]);
  });

  it('resets the wait after a successful handshake', async () => {
    const { gw, hook } = await setup({ gateway: { onConnect: (c, f) => c.respond(f.id!, true) } });
    let conn = await gw.nextConnection();
    await waitFor(() => expect(hook.result.current.connected).toBe(true));
    conn.socket.close(1001);
    conn = await gw.nextConnection();
    await waitFor(() => expect(hook.result.current.connected).toBe(true));
    conn.socket.close(1001);
    await gw.nextConnection();
    expect(reconnectDelays()).toEqual([20, 20]);
  });

  it('stops the chain when the state query fails, until a "Running" event', async () => {
    const { gw, shell, hook } = await connectedHook();
    shell.handlers.get_gateway_info = () => {
      throw 'gone';
    };
    gw.connections[0].socket.close(1001);
    await waitFor(() => expect(hook.result.current.error).toBe('Failed to get gateway info'));
    expect(texts('error')).toContain('[useGateway] failed to get gateway info');
    await new Promise((r) => setTimeout(r, 100));
    expect(gw.connections).toHaveLength(1);

    shell.handlers.get_gateway_info = () => ({ port: gw.port, token: TOKEN, state: 'Running' });
    act(() => shell.emit('gateway-state-changed', 'Running'));
    await gw.nextConnection();
    await waitFor(() => expect(hook.result.current.connected).toBe(true));
    expect(hook.result.current.error).toBeNull();
    expect(gw.connections).toHaveLength(2);
  });
});

describe('useGateway state events', () => {
  it('opens no socket for "Starting" and opens one at once on "Running"', async () => {
    const { gw, shell, hook, info } = await setup({ state: 'Starting' });
    await waitFor(() => expect(shell.callsOf('get_gateway_info')).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 50));
    expect(gw.connections).toHaveLength(0);
    expect(hook.result.current.gatewayState).toBe('Starting');
    info.state = 'Running';
    act(() => shell.emit('gateway-state-changed', 'Running'));
    await gw.nextConnection();
    await waitFor(() => expect(hook.result.current.connected).toBe(true));
    expect(hook.result.current.gatewayState).toBe('Running');
  });

  it('subscribes before it asks for the state', async () => {
    const { shell } = await setup({ state: 'Stopped' });
    await waitFor(() => expect(shell.callsOf('get_gateway_info')).toHaveLength(1));
    expect(shell.listeners.get('gateway-state-changed')?.size).toBe(1);
  });

  it('does nothing on "Running" while a socket is current, even before the handshake', async () => {
    const { gw, shell, hook } = await setup({ gateway: { onConnect: () => {} } });
    const conn = await gw.nextConnection();
    await conn.request('connect');
    act(() => shell.emit('gateway-state-changed', 'Running'));
    await new Promise((r) => setTimeout(r, 100));
    expect(gw.connections).toHaveLength(1);
    expect(shell.callsOf('get_gateway_info')).toHaveLength(1);
    expect(hook.result.current.connected).toBe(false);
  });

  it.each(['Stopping', 'Stopped'])('"%s" marks the hook disconnected but keeps the socket', async (state) => {
    const { conn, shell, hook } = await connectedHook();
    act(() => shell.emit('gateway-state-changed', state));
    expect(hook.result.current.connected).toBe(false);
    expect(hook.result.current.gatewayState).toBe(state);
    await new Promise((r) => setTimeout(r, 50));
    expect(conn.socket.readyState).toBe(conn.socket.OPEN);
  });

  it('a "Running" event during a reconnect wait opens the one socket and cancels the wait', async () => {
    const { gw, shell, hook } = await connectedHook({ timings: { initialBackoffMs: 300 } });
    gw.connections[0].socket.close(1001);
    await waitFor(() => expect(reconnectDelays()).toEqual([300]));
    expect(hook.result.current.connecting).toBe(true);
    act(() => shell.emit('gateway-state-changed', 'Running'));
    const second = await gw.nextConnection();
    await waitFor(() => expect(hook.result.current.connected).toBe(true));
    expect(hook.result.current.connecting).toBe(false);
    // A request waiting on the socket outlives the end of the old wait.
    act(() => hook.result.current.sendMessage('hi', 's1'));
    const send = await second.request('chat.send');
    await new Promise((r) => setTimeout(r, 600));
    expect(gw.connections).toHaveLength(2);
    expect(second.socket.readyState).toBe(second.socket.OPEN);
    second.respond(send.id!, true, { runId: send.params!.idempotencyKey, status: 'started' });
    await new Promise((r) => setTimeout(r, 50));
    expect(hook.result.current.error).toBeNull();
    expect(hook.result.current.connected).toBe(true);
    expect(shell.callsOf('get_gateway_info')).toHaveLength(2);
  });

  it.each(['Running', 'Stopped'])(
    'ignores a first state query answered "%s" after a "Running" event opened the socket',
    async (state) => {
    // The first answer is held back until the event's socket is open.
    let releaseFirst!: () => void;
    const firstAnswer = new Promise<void>((r) => (releaseFirst = r));
    let calls = 0;
    const { gw, shell, hook } = await setup({
      state: 'Starting',
      handlers: {
        get_gateway_info: async () => {
          calls += 1;
          if (calls === 1) {
            await firstAnswer;
            return { port: gw.port, token: TOKEN, state };
          }
          return { port: gw.port, token: TOKEN, state: 'Running' };
        },
      },
    });
    await waitFor(() => expect(shell.listeners.get('gateway-state-changed')?.size).toBe(1));
    await waitFor(() => expect(calls).toBe(1));
    act(() => shell.emit('gateway-state-changed', 'Running'));
    await gw.nextConnection();
    await waitFor(() => expect(hook.result.current.connected).toBe(true));
    releaseFirst();
    await new Promise((r) => setTimeout(r, 100));
    expect(gw.connections).toHaveLength(1);
    expect(hook.result.current.connected).toBe(true);
    expect(hook.result.current.gatewayState).toBe('Running');
    },
  );
});

describe('useGateway chat', () => {
  it('sends "chat.send" with the trimmed text and three consecutive ids', async () => {
    const { conn, hook } = await connectedHook();
    act(() => hook.result.current.sendMessage('  hello there \n', 'session-1'));
    const frame = await conn.request('chat.send');
    const [msg] = hook.result.current.messages;
    expect(msg).toMatchObject({ role: 'user', content: 'hello there', sessionKey: 'session-1' });
    expect(hook.result.current.streams).toEqual({ 'session-1': '' });
    expect(Object.keys(frame.params!)).toEqual(['sessionKey', 'message', 'deliver', 'idempotencyKey']);
    expect(frame.params).toMatchObject({ sessionKey: 'session-1', message: 'hello there', deliver: false });
    const counter = (id: string) => Number(id.split('-')[2]);
    expect([counter(msg.id), counter(frame.params!.idempotencyKey), counter(frame.id!)]).toEqual([
      counter(msg.id),
      counter(msg.id) + 1,
      counter(msg.id) + 2,
    ]);
  });

  it('ignores a message of white space only', async () => {
    const { conn, hook } = await connectedHook();
    act(() => hook.result.current.sendMessage(' \n\t ', 's'));
    await new Promise((r) => setTimeout(r, 50));
    expect(hook.result.current.messages).toEqual([]);
    expect(hook.result.current.streams).toEqual({});
    expect(conn.frames.filter((f) => f.method === 'chat.send')).toHaveLength(0);
  });

  it('fails a send without a socket with "gateway not connected"', async () => {
    const { hook } = await setup({ state: 'Stopped' });
    act(() => hook.result.current.sendMessage('hi', 's'));
    await waitFor(() => expect(hook.result.current.error).toBe('Error: gateway not connected'));
    expect(hook.result.current.streams).toEqual({});
    expect(hook.result.current.messages.map((m) => m.content)).toEqual(['hi']);
    expect(texts('error')).toContain('[useGateway] send failed');
  });

  it('rejects a waiting request with "gateway closed (1006)" when the socket drops', async () => {
    // A long wait keeps the next handshake, which clears the error, out of the way.
    const { conn, hook } = await connectedHook({ timings: { initialBackoffMs: 5000 } });
    act(() => hook.result.current.sendMessage('hi', 's'));
    await conn.request('chat.send');
    conn.socket.terminate();
    await waitFor(() => expect(hook.result.current.error).toBe('Error: gateway closed (1006)'));
    expect(hook.result.current.streams).toEqual({});
    expect(hook.result.current.connected).toBe(false);
    expect(hook.result.current.messages).toHaveLength(1);
    expect(reconnectDelays()).toEqual([5000]);
  });

  it.each([
    ['its partial text', 'part', 'part'],
    ['only the typing indicator', null, ''],
  ])('ends a reply cut off by a close, keeping %s marked interrupted', async (_name, delta, kept) => {
    const { conn, hook } = await connectedHook({ timings: { initialBackoffMs: 5000 } });
    act(() => hook.result.current.sendMessage('hi', 's'));
    const f = await conn.request('chat.send');
    conn.respond(f.id!, true, { runId: f.params!.idempotencyKey, status: 'started' });
    if (delta !== null) {
      conn.chat({ runId: f.params!.idempotencyKey, state: 'delta', message: { content: [{ type: 'text', text: delta }] } });
      await waitFor(() => expect(hook.result.current.streams).toEqual({ s: delta }));
    }
    await new Promise((r) => setTimeout(r, 50));
    conn.socket.terminate();
    await waitFor(() => expect(hook.result.current.connected).toBe(false));
    expect(hook.result.current.streams).toEqual({});
    expect(hook.result.current.messages.at(-1)).toMatchObject({
      role: 'assistant',
      content: kept,
      sessionKey: 's',
      ending: 'interrupted',
    });
    expect(hook.result.current.error).toBeNull();
  });

  it('streams deltas and files one assistant message for a duplicated final', async () => {
    const { conn, hook } = await connectedHook();
    act(() => hook.result.current.sendMessage('question', 'conv-a'));
    const f = await conn.request('chat.send');
    conn.respond(f.id!, true, { runId: 'r1', status: 'started' });
    // The run id the gateway answered with is known once the answer is read.
    await new Promise((r) => setTimeout(r, 50));
    const text = (t: string) => ({ role: 'assistant', content: [{ type: 'text', text: t }] });
    conn.chat({ runId: 'r1', sessionKey: 'main', state: 'delta', message: text('Hel') });
    await waitFor(() => expect(hook.result.current.streams).toEqual({ 'conv-a': 'Hel' }));
    conn.chat({ runId: 'r1', sessionKey: 'main', state: 'delta', message: text('Hello **world**') });
    await waitFor(() => expect(hook.result.current.streams).toEqual({ 'conv-a': 'Hello **world**' }));
    conn.chat({ runId: 'r1', sessionKey: 'main', state: 'final', message: text('Hello **world**!') });
    conn.chat({ runId: 'r1', sessionKey: 'main', state: 'final', message: text('Hello **world**!') });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    await new Promise((r) => setTimeout(r, 50));
    const replies = hook.result.current.messages.filter((m) => m.role === 'assistant');
    expect(replies).toHaveLength(1);
    // Filed under the conversation of the send whose run it is, not the event's own key.
    expect(replies[0]).toMatchObject({ content: 'Hello **world**!', sessionKey: 'conv-a' });

    // The next send accepts the same key again.
    act(() => hook.result.current.sendMessage('again', 'conv-b'));
    const f2 = await conn.request('chat.send');
    conn.respond(f2.id!, true, { runId: 'r1', status: 'started' });
    await new Promise((r) => setTimeout(r, 50));
    conn.chat({ runId: 'r1', state: 'final', message: text('second') });
    await waitFor(() => expect(hook.result.current.messages.filter((m) => m.role === 'assistant')).toHaveLength(2));
    expect(hook.result.current.messages.at(-1)).toMatchObject({ content: 'second', sessionKey: 'conv-b' });
  });

  it('files the last delta when the final holds only white space, and says so without a delta', async () => {
    const { conn, hook } = await connectedHook();
    act(() => hook.result.current.sendMessage('q', 's'));
    const r1 = (await conn.request('chat.send')).params!.idempotencyKey;
    conn.chat({ runId: r1, state: 'delta', message: { content: '  streamed  ' } });
    await waitFor(() => expect(hook.result.current.streams).toEqual({ s: '  streamed  ' }));
    conn.chat({ runId: r1, state: 'final', message: { content: '   ' } });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    expect(hook.result.current.messages.at(-1)).toMatchObject({ role: 'assistant', content: '  streamed  ' });

    // A send that ends without any reply does not end in silence.
    act(() => hook.result.current.sendMessage('q2', 's'));
    const r2 = (await conn.request('chat.send')).params!.idempotencyKey;
    conn.chat({ runId: r2, sessionKey: 'agent:main:s', state: 'final', message: { content: [] } });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    expect(hook.result.current.messages.map((m) => m.role)).toEqual(['user', 'assistant', 'user', 'assistant']);
    expect(hook.result.current.messages.at(-1)).toMatchObject({ content: '', sessionKey: 's', ending: 'noReply' });
  });

  it('handles "aborted" and "error", and a final before any send', async () => {
    const { conn, hook } = await connectedHook();
    conn.chat({ runId: 'r0', sessionKey: 'from-event', state: 'final', message: { text: 'early' } });
    await waitFor(() => expect(hook.result.current.messages).toHaveLength(1));
    expect(hook.result.current.messages[0]).toMatchObject({ content: 'early', sessionKey: 'from-event' });

    act(() => hook.result.current.sendMessage('q', 's'));
    const r1 = (await conn.request('chat.send')).params!.idempotencyKey;
    conn.chat({ runId: r1, state: 'delta', message: { content: 'partial' } });
    await waitFor(() => expect(hook.result.current.streams).toEqual({ s: 'partial' }));
    conn.chat({ runId: r1, state: 'aborted' });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    // The aborted reply keeps what it had, marked as cut off.
    expect(hook.result.current.messages).toHaveLength(3);
    expect(hook.result.current.messages[2]).toMatchObject({ content: 'partial', ending: 'interrupted' });

    // "final" and "error" of the same run both act; the error stays with its question.
    conn.chat({ runId: r1, state: 'final', message: { content: 'done' } });
    await waitFor(() => expect(hook.result.current.messages).toHaveLength(4));
    conn.chat({ runId: r1, state: 'error', errorMessage: 'model overloaded' });
    await waitFor(() => expect(hook.result.current.messages[1].replyError).toBe('model overloaded'));
    expect(hook.result.current.replyErrors).toEqual({ s: 'model overloaded' });
    expect(hook.result.current.error).toBeNull();
    // An error of no conversation is the whole chat's.
    conn.chat({ runId: 'r2', state: 'error' });
    await waitFor(() => expect(hook.result.current.error).toBe('Chat error'));
    conn.chat({ runId: 'r3', state: 'error', errorMessage: '' });
    await waitFor(() => expect(hook.result.current.error).toBe(''));
  });
});

describe('useGateway conversations', () => {
  it('files each reply under the conversation whose send started it, with its own stream', async () => {
    const { conn, hook } = await connectedHook();
    const text = (t: string) => ({ role: 'assistant', content: [{ type: 'text', text: t }] });
    act(() => hook.result.current.sendMessage('A', 'conv-1'));
    const a = await conn.request('chat.send');
    conn.respond(a.id!, true, { runId: a.params!.idempotencyKey, status: 'started' });
    const runA = a.params!.idempotencyKey;
    conn.chat({ runId: runA, sessionKey: 'conv-1', state: 'delta', message: text('answer A so far') });
    await waitFor(() => expect(hook.result.current.streams).toEqual({ 'conv-1': 'answer A so far' }));

    act(() => hook.result.current.sendMessage('B', 'conv-2'));
    const b = await conn.request('chat.send');
    const runB = b.params!.idempotencyKey;
    await waitFor(() => expect(hook.result.current.streams).toEqual({ 'conv-1': 'answer A so far', 'conv-2': '' }));

    // A ends while B is still awaited (its events may even precede its send's answer).
    conn.chat({ runId: runA, sessionKey: 'conv-1', state: 'final', message: text('answer A') });
    await waitFor(() => expect(hook.result.current.streams).toEqual({ 'conv-2': '' }));
    conn.chat({ runId: runB, sessionKey: 'conv-2', state: 'delta', message: text('answer B so far') });
    await waitFor(() => expect(hook.result.current.streams).toEqual({ 'conv-2': 'answer B so far' }));
    conn.respond(b.id!, true, { runId: runB, status: 'started' });
    conn.chat({ runId: runB, sessionKey: 'conv-2', state: 'final', message: text('answer B') });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    expect(hook.result.current.messages.map((m) => [m.sessionKey, m.role, m.content])).toEqual([
      ['conv-1', 'user', 'A'],
      ['conv-2', 'user', 'B'],
      ['conv-1', 'assistant', 'answer A'],
      ['conv-2', 'assistant', 'answer B'],
    ]);
  });

  it('leaves the newer reply alone when an earlier run of the same conversation ends', async () => {
    const { conn, hook } = await connectedHook();
    act(() => hook.result.current.sendMessage('first', 'c'));
    const first = (await conn.request('chat.send')).params!.idempotencyKey;
    act(() => hook.result.current.sendMessage('second', 'c'));
    const second = (await conn.request('chat.send')).params!.idempotencyKey;
    conn.chat({ runId: first, state: 'delta', message: { content: 'one' } });
    conn.chat({ runId: first, state: 'final', message: { content: 'reply one' } });
    await waitFor(() => expect(hook.result.current.messages).toHaveLength(3));
    expect(hook.result.current.streams).toEqual({ c: '' });
    conn.chat({ runId: second, state: 'final', message: { content: 'reply two' } });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    expect(hook.result.current.messages.map((m) => m.content)).toEqual(['first', 'second', 'reply one', 'reply two']);
  });
});

// Events as the gateway sends them: a run it started for a send carries the
// send's idempotency key and its own form of the conversation's key; a send
// queued behind a running reply is ended at once without a message, under the
// key as sent, and answered later in a turn with a run id of the gateway's own.
describe('useGateway sends while a reply runs', () => {
  const text = (t: string) => ({ role: 'assistant', content: [{ type: 'text', text: t }] });
  type Hook = Awaited<ReturnType<typeof connectedHook>>['hook'];
  type Conn = Awaited<ReturnType<typeof connectedHook>>['conn'];
  async function ask(conn: Conn, hook: Hook, question: string, key: string) {
    act(() => hook.result.current.sendMessage(question, key));
    const frame = await conn.request('chat.send');
    const runId = frame.params!.idempotencyKey as string;
    conn.respond(frame.id!, true, { runId, status: 'started' });
    return runId;
  }
  const events = (conn: Conn) => ({
    delta: (runId: string, key: string, t: string) =>
      conn.chat({ runId, sessionKey: `agent:main:${key}`, state: 'delta', message: text(t) }),
    final: (runId: string, key: string, t: string) =>
      conn.chat({ runId, sessionKey: `agent:main:${key}`, state: 'final', message: text(t) }),
    queued: (runId: string, key: string) => conn.chat({ runId, sessionKey: key, state: 'final' }),
  });
  const byConversation = (hook: Hook, key: string) =>
    hook.result.current.messages
      .filter((m) => m.sessionKey === key)
      .map((m) => (m.ending === undefined ? `${m.role}: ${m.content}` : `${m.role}: ${m.content}[${m.ending}]`));

  it('files a follow-up answer in its own conversation after a new one was started, with no note', async () => {
    const { conn, hook } = await connectedHook();
    const gw = events(conn);
    const a1 = await ask(conn, hook, 'first in A', 'session-a');
    gw.delta(a1, 'session-a', 'answer one so far');
    await waitFor(() => expect(hook.result.current.streams).toEqual({ 'session-a': 'answer one so far' }));

    const a2 = await ask(conn, hook, 'follow-up in A', 'session-a');
    gw.queued(a2, 'session-a');
    const b1 = await ask(conn, hook, 'first in B', 'session-b');
    gw.delta(b1, 'session-b', 'answer B so far');
    await waitFor(() =>
      expect(hook.result.current.streams).toEqual({ 'session-a': 'answer one so far', 'session-b': 'answer B so far' }),
    );
    expect(byConversation(hook, 'session-a')).toEqual(['user: first in A', 'user: follow-up in A']);

    gw.final(a1, 'session-a', 'answer one');
    // The follow-up is still awaited in A.
    await waitFor(() => expect(hook.result.current.streams).toEqual({ 'session-a': '', 'session-b': 'answer B so far' }));
    gw.delta('0b7c6a5e-turn', 'session-a', 'answer two so far');
    await waitFor(() =>
      expect(hook.result.current.streams).toEqual({ 'session-a': 'answer two so far', 'session-b': 'answer B so far' }),
    );
    gw.final('0b7c6a5e-turn', 'session-a', 'answer two');
    gw.final(b1, 'session-b', 'answer B');
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    expect(byConversation(hook, 'session-a')).toEqual([
      'user: first in A',
      'user: follow-up in A',
      'assistant: answer one',
      'assistant: answer two',
    ]);
    expect(byConversation(hook, 'session-b')).toEqual(['user: first in B', 'assistant: answer B']);
  });

  it('answers sends queued together one turn each, in the order asked, each once', async () => {
    const { conn, hook } = await connectedHook();
    const gw = events(conn);
    const a1 = await ask(conn, hook, 'q1', 's');
    const a2 = await ask(conn, hook, 'q2', 's');
    gw.queued(a2, 's');
    const a3 = await ask(conn, hook, 'q3', 's');
    gw.queued(a3, 's');
    gw.delta(a1, 's', 'r');
    gw.final(a1, 's', 'r1');
    for (const [turn, answer] of [['turn-2', 'r2'], ['turn-3', 'r3']]) {
      gw.delta(turn, 's', answer.slice(0, 1));
      gw.final(turn, 's', answer);
    }
    // A duplicated final adds nothing.
    gw.final('turn-3', 's', 'r3');
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    await new Promise((r) => setTimeout(r, 50));
    expect(byConversation(hook, 's')).toEqual([
      'user: q1',
      'user: q2',
      'user: q3',
      'assistant: r1',
      'assistant: r2',
      'assistant: r3',
    ]);
  });

  it('still says so when a run ends without a reply', async () => {
    const { conn, hook } = await connectedHook();
    const gw = events(conn);
    const a1 = await ask(conn, hook, 'too long', 's');
    // The run ends under the gateway's own key: the send was run, not queued.
    conn.chat({ runId: a1, sessionKey: 'agent:main:s', state: 'final' });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    const a2 = await ask(conn, hook, 'again', 's');
    gw.queued(a2, 's');
    conn.chat({ runId: 'turn-2', sessionKey: 'agent:main:s', state: 'final' });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    expect(byConversation(hook, 's')).toEqual([
      'user: too long',
      'assistant: [noReply]',
      'user: again',
      'assistant: [noReply]',
    ]);
  });

  it.each([
    ['another conversation, in the gateway\'s form', 'agent:main:session-other', 'session-other'],
    ['another conversation, as the page names it', 'session-other', 'session-other'],
    ['the open conversation in upper case', 'agent:main:SESSION-A', 'session-a'],
    ['no conversation at all', undefined, null],
  ])('files a run the page did not start under the conversation it names: %s', async (_name, named, filed) => {
    const { conn, hook } = await connectedHook();
    const gw = events(conn);
    const a1 = await ask(conn, hook, 'question', 'session-a');
    gw.delta(a1, 'session-a', 'mine so far');
    conn.chat({ runId: 'foreign', sessionKey: named, state: 'delta', message: text('foreign so far') });
    conn.chat({ runId: 'foreign', sessionKey: named, state: 'final', message: text('foreign') });
    gw.final(a1, 'session-a', 'mine');
    await waitFor(() => expect(hook.result.current.messages.at(-1)?.content).toBe('mine'));
    const replies = hook.result.current.messages.filter((m) => m.role === 'assistant');
    const foreign = replies.filter((m) => m.content === 'foreign').map((m) => m.sessionKey);
    expect(foreign).toEqual(filed === null ? [] : [filed]);
    if (filed !== 'session-a') expect(byConversation(hook, 'session-a')).toEqual(['user: question', 'assistant: mine']);
    expect(hook.result.current.streams).toEqual({});
  });
});

describe('useGateway unmount', () => {
  it('rejects waiting requests, closes the socket and ends the subscription', async () => {
    const { conn, hook, shell, gw } = await connectedHook();
    act(() => hook.result.current.sendMessage('hi', 's'));
    await conn.request('chat.send');
    hook.unmount();
    await conn.closed;
    expect(shell.unlistenCount).toBe(1);
    await new Promise((r) => setTimeout(r, 100));
    expect(gw.connections).toHaveLength(1);
    expect(reconnectDelays()).toEqual([]);
    const sendFailure = logs.find((l) => l.args[0] === '[useGateway] send failed');
    expect((sendFailure?.args[1] as Error).message).toBe('hook unmounted');
  });
});

type ConnectedHook = Awaited<ReturnType<typeof connectedHook>>;
const reply = (t: string) => ({ role: 'assistant', content: [{ type: 'text', text: t }] });

/** Sends `question` into `key` and has the gateway run it; resolves with the run id. */
async function started({ conn, hook }: ConnectedHook, question: string, key: string) {
  act(() => hook.result.current.sendMessage(question, key));
  const f = await conn.request('chat.send');
  const runId = f.params!.idempotencyKey as string;
  conn.respond(f.id!, true, { runId, status: 'started' });
  return runId;
}

/** A question in `key` whose reply is streaming "A so far"; resolves with its run id. */
async function streaming(ctx: ConnectedHook, key: string) {
  const runId = await started(ctx, 'long question', key);
  ctx.conn.chat({ runId, sessionKey: `agent:main:${key}`, state: 'delta', message: reply('A so far') });
  await waitFor(() => expect(ctx.hook.result.current.streams[key]).toBe('A so far'));
  return runId;
}

// What the gateway answers to a send decides whether anything more comes for
// it: a run under way is followed by its events; a command it handled at once,
// a key it has finished with, or a send it dealt with without a reply is not.
describe('useGateway sends that start no run', () => {
  const byConversation = (hook: { result: { current: { messages: ChatMessage[] } } }, key: string) =>
    hook.result.current.messages
      .filter((m) => m.sessionKey === key)
      .map((m) => (m.ending === undefined ? `${m.role}: ${m.content}` : `${m.role}: ${m.content}[${m.ending}]`));

  it.each([
    ['"/stop" with nothing to stop', { ok: true, aborted: false, runIds: [] }],
    ['"/stop" that stopped another run', { ok: true, aborted: true, runIds: ['other-run'] }],
    ['a key it has finished with', { runId: 'KEY', status: 'ok' }],
    ['a key whose run failed', { runId: 'KEY', status: 'error', summary: 'boom' }],
    ['no payload at all', undefined],
  ])('ends the awaited reply at once when answered with %s, filing nothing', async (_name, answer) => {
    const { conn, hook } = await connectedHook();
    act(() => hook.result.current.sendMessage('/stop', 's'));
    const f = await conn.request('chat.send');
    expect(hook.result.current.streams).toEqual({ s: '' });
    const key = f.params!.idempotencyKey as string;
    conn.respond(f.id!, true, answer === undefined ? undefined : JSON.parse(JSON.stringify(answer).replace('KEY', key)));
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    await new Promise((r) => setTimeout(r, 50));
    expect(byConversation(hook, 's')).toEqual(['user: /stop']);
    expect(hook.result.current.error).toBeNull();
  });

  it.each([
    ['started', { status: 'started' }],
    ['in flight', { status: 'in_flight' }],
    ['a run id alone', {}],
  ])('keeps awaiting a send answered with a run %s', async (_name, extra) => {
    const { conn, hook } = await connectedHook();
    act(() => hook.result.current.sendMessage('q', 's'));
    const f = await conn.request('chat.send');
    const runId = f.params!.idempotencyKey as string;
    conn.respond(f.id!, true, { runId, ...extra });
    await new Promise((r) => setTimeout(r, 50));
    expect(hook.result.current.streams).toEqual({ s: '' });
    conn.chat({ runId, sessionKey: 'agent:main:s', state: 'final', message: reply('answer') });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    expect(byConversation(hook, 's')).toEqual(['user: q', 'assistant: answer']);
  });

  it('"/stop" in one conversation while another streams leaves that one streaming and ends its own at once', async () => {
    const ctx = await connectedHook();
    const { conn, hook } = ctx;
    const runA = await streaming(ctx, 'a');

    act(() => hook.result.current.sendMessage('/stop', 'b'));
    const stop = await conn.request('chat.send');
    conn.respond(stop.id!, true, { ok: true, aborted: false, runIds: [] });
    await waitFor(() => expect(hook.result.current.streams).toEqual({ a: 'A so far' }));

    // Later questions in the same conversation are answered as ever.
    const runB = await started(ctx, 'next', 'b');
    conn.chat({ runId: runB, sessionKey: 'agent:main:b', state: 'final', message: reply('B answer') });
    conn.chat({ runId: runA, sessionKey: 'agent:main:a', state: 'final', message: reply('A answer') });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    expect(byConversation(hook, 'a')).toEqual(['user: long question', 'assistant: A answer']);
    expect(byConversation(hook, 'b')).toEqual(['user: /stop', 'user: next', 'assistant: B answer']);
  });

  it('"/stop" in the conversation that streams ends both: the cut reply keeps its text, the command files nothing', async () => {
    const ctx = await connectedHook();
    const { conn, hook } = ctx;
    const runA = await streaming(ctx, 'a');
    act(() => hook.result.current.sendMessage('/stop', 'a'));
    const stop = await conn.request('chat.send');
    conn.chat({ runId: runA, sessionKey: 'a', state: 'aborted', message: reply('A so far') });
    conn.respond(stop.id!, true, { ok: true, aborted: true, runIds: [runA] });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    await new Promise((r) => setTimeout(r, 50));
    expect(byConversation(hook, 'a')).toEqual(['user: long question', 'user: /stop', 'assistant: A so far[interrupted]']);
  });

  it('ends a send the gateway finished without a reply and with nothing before it, saying no reply came', async () => {
    const ctx = await connectedHook();
    const { conn, hook } = ctx;
    const runId = await started(ctx, '/something quiet', 's');
    // The same event as for a queued send, but nothing runs in the conversation to queue behind.
    conn.chat({ runId, sessionKey: 's', state: 'final' });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    expect(byConversation(hook, 's')).toEqual(['user: /something quiet', 'assistant: [noReply]']);
  });
});

describe('useGateway side questions', () => {
  it('files the side result of "/btw" as its answer while the conversation\'s reply goes on', async () => {
    const ctx = await connectedHook();
    const { conn, hook } = ctx;
    const runA = await streaming(ctx, 's');
    const runB = await started(ctx, '/btw what time is it', 's');
    conn.send({
      type: 'event',
      event: 'chat.side_result',
      payload: { kind: 'btw', runId: runB, sessionKey: 's', question: 'what time is it', text: 'Noon.', isError: false },
    });
    conn.chat({ runId: runB, sessionKey: 's', state: 'final' });
    await waitFor(() => expect(hook.result.current.messages.map((m) => m.content)).toContain('Noon.'));
    expect(hook.result.current.streams).toEqual({ s: 'A so far' });
    conn.chat({ runId: runA, sessionKey: 'agent:main:s', state: 'final', message: reply('A answer') });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    expect(hook.result.current.messages.map((m) => [m.role, m.content, m.ending])).toEqual([
      ['user', 'long question', undefined],
      ['user', '/btw what time is it', undefined],
      ['assistant', 'Noon.', undefined],
      ['assistant', 'A answer', undefined],
    ]);
  });
});

describe('useGateway failed sends', () => {
  it('marks the question of a send cut off by the gateway\'s end, and the mark outlives the reconnect; nothing is sent again', async () => {
    const { gw, conn, hook } = await connectedHook();
    act(() => hook.result.current.sendMessage('lost question', 's'));
    await conn.request('chat.send');
    expect(hook.result.current.streams).toEqual({ s: '' });
    conn.socket.terminate();
    await waitFor(() =>
      expect(hook.result.current.messages).toEqual([
        expect.objectContaining({ role: 'user', content: 'lost question', sendError: 'gateway closed (1006)' }),
      ]),
    );
    expect(hook.result.current.streams).toEqual({});

    const again = await gw.nextConnection();
    await waitFor(() => expect(hook.result.current.connected).toBe(true));
    expect(hook.result.current.error).toBeNull();
    await new Promise((r) => setTimeout(r, 100));
    expect(hook.result.current.messages).toEqual([
      expect.objectContaining({ content: 'lost question', sendError: 'gateway closed (1006)' }),
    ]);
    expect(hook.result.current.streams).toEqual({});
    expect(again.frames.filter((f) => f.method === 'chat.send')).toEqual([]);
  });

  it.each([
    ['refused by the gateway', { message: 'message or attachment required' }, 'message or attachment required'],
    ['refused without a reason', undefined, 'request failed'],
  ])('marks the question of a send %s', async (_name, error, reason) => {
    const { conn, hook } = await connectedHook();
    act(() => hook.result.current.sendMessage('q', 's'));
    const f = await conn.request('chat.send');
    if (error === undefined) conn.send({ type: 'res', id: f.id, ok: false });
    else conn.respond(f.id!, false, error);
    await waitFor(() => expect(hook.result.current.messages[0].sendError).toBe(reason));
    expect(hook.result.current.error).toBe(`Error: ${reason}`);
    expect(hook.result.current.streams).toEqual({});
  });

  it('marks a send made with no socket open', async () => {
    const { hook } = await setup({ state: 'Stopped' });
    act(() => hook.result.current.sendMessage('hi', 's'));
    await waitFor(() => expect(hook.result.current.messages[0].sendError).toBe('gateway not connected'));
  });

  it('takes the mark back when the gateway turns out to have taken the send', async () => {
    const { gw, conn, hook } = await connectedHook();
    act(() => hook.result.current.sendMessage('q', 's'));
    const f = await conn.request('chat.send');
    const runId = f.params!.idempotencyKey as string;
    conn.socket.terminate();
    await waitFor(() => expect(hook.result.current.messages[0].sendError).toBe('gateway closed (1006)'));
    const again = await gw.nextConnection();
    await waitFor(() => expect(hook.result.current.connected).toBe(true));
    // Only the socket had gone: the gateway ran the send and its events reach the new one.
    again.chat({ runId, sessionKey: 'agent:main:s', state: 'delta', message: { content: 'late' } });
    await waitFor(() => expect(hook.result.current.streams).toEqual({ s: 'late' }));
    expect(hook.result.current.messages[0].sendError).toBeUndefined();
    again.chat({ runId, sessionKey: 'agent:main:s', state: 'final', message: { content: 'late answer' } });
    await waitFor(() => expect(hook.result.current.streams).toEqual({}));
    expect(hook.result.current.messages.map((m) => [m.sessionKey, m.role, m.content])).toEqual([
      ['s', 'user', 'q'],
      ['s', 'assistant', 'late answer'],
    ]);
  });
});

describe('useGateway runs the gateway tries again', () => {
  it('shows the answer of the gateway\'s second attempt after a broken stream', async () => {
    const ctx = await connectedHook();
    const { conn, hook } = ctx;
    const runId = await started(ctx, 'Tell the whole story', 's');
    const events = filled(CUT_ONCE, runId, 's');
    for (const [event, payload] of events.slice(0, 7)) conn.send({ type: 'event', event, payload });
    await waitFor(() => expect(hook.result.current.messages.at(-1)).toMatchObject({ content: TEXT1, ending: 'interrupted' }));
    expect(hook.result.current.messages[0].replyError).toBe('terminated');
    for (const [event, payload] of events.slice(7)) conn.send({ type: 'event', event, payload });
    await waitFor(() => expect(hook.result.current.messages.map((m) => [m.role, m.content, m.replyError])).toEqual([
      ['user', 'Tell the whole story', undefined],
      ['assistant', TEXT2, undefined],
    ]));
    expect(hook.result.current.streams).toEqual({});
    expect(hook.result.current.error).toBeNull();
  });
});
