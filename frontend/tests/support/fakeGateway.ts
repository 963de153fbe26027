import { createHash, createPublicKey, generateKeyPairSync, sign, verify } from 'node:crypto';
import { WebSocketServer, type WebSocket as ServerSocket } from 'ws';
import type { AddressInfo } from 'node:net';

export interface Frame {
  type: string;
  id?: string;
  method?: string;
  params?: Record<string, any>;
  [key: string]: unknown;
}

export interface Connection {
  socket: ServerSocket;
  frames: Frame[];
  raw: string[];
  closed: Promise<{ code: number; reason: string }>;
  send(frame: unknown): void;
  challenge(nonce?: unknown): void;
  respond(id: string, ok: boolean, payloadOrError?: unknown): void;
  chat(payload: unknown): void;
  /** Next request frame of the given method, waiting for it if needed. */
  request(method: string): Promise<Frame>;
}

export interface GatewayOptions {
  /** Called for every new connection; the default sends a challenge. */
  onConnection?: (c: Connection) => void;
  /** Answer to a "connect" request; the default accepts it when its signature verifies. */
  onConnect?: (c: Connection, frame: Frame) => void;
}

/** An Ed25519 device key, as the native side would hold it. */
export function makeDevice() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const jwk = publicKey.export({ format: 'jwk' }) as { x: string };
  const raw = Buffer.from(jwk.x, 'base64url');
  return {
    info: { device_id: createHash('sha256').update(raw).digest('hex'), public_key: jwk.x },
    sign: (payload: string) => sign(null, Buffer.from(payload, 'utf8'), privateKey).toString('base64url'),
  };
}

/** Rebuilds the v2 signed text from a connect request, as the gateway does. */
export function signedText(params: Record<string, any>): string {
  return [
    'v2',
    params.device.id,
    params.client.id,
    params.client.mode,
    params.role,
    params.scopes.join(','),
    String(params.device.signedAt),
    params.auth.token,
    params.device.nonce,
  ].join('|');
}

export function verifyDevice(params: Record<string, any>): boolean {
  const key = createPublicKey({
    key: { kty: 'OKP', crv: 'Ed25519', x: params.device.publicKey },
    format: 'jwk',
  });
  return verify(
    null,
    Buffer.from(signedText(params), 'utf8'),
    key,
    Buffer.from(params.device.signature, 'base64url'),
  );
}

export interface FakeGateway {
  port: number;
  connections: Connection[];
  nextConnection(): Promise<Connection>;
  close(): Promise<void>;
}

export async function startGateway(options: GatewayOptions = {}): Promise<FakeGateway> {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise<void>((resolve) => wss.once('listening', () => resolve()));
  const connections: Connection[] = [];
  const waiters: ((c: Connection) => void)[] = [];
  let nonceCounter = 0;

  wss.on('connection', (socket) => {
    const frames: Frame[] = [];
    const raw: string[] = [];
    const requestWaiters: { method: string; resolve: (f: Frame) => void }[] = [];
    const taken = new Set<Frame>();
    const closed = new Promise<{ code: number; reason: string }>((resolve) =>
      socket.on('close', (code, reason) => resolve({ code, reason: reason.toString() })),
    );
    const conn: Connection = {
      socket,
      frames,
      raw,
      closed,
      send: (frame) => {
        if (socket.readyState === socket.OPEN) socket.send(JSON.stringify(frame));
      },
      challenge: (nonce = `nonce-${++nonceCounter}`) =>
        conn.send({ type: 'event', event: 'connect.challenge', payload: { nonce, ts: Date.now() } }),
      respond: (id, ok, payloadOrError) =>
        conn.send(
          ok
            ? { type: 'res', id, ok: true, payload: payloadOrError ?? {} }
            : { type: 'res', id, ok: false, error: payloadOrError },
        ),
      chat: (payload) => conn.send({ type: 'event', event: 'chat', payload }),
      request: (method) => {
        const found = frames.find((f) => f.method === method && !taken.has(f));
        if (found) {
          taken.add(found);
          return Promise.resolve(found);
        }
        return new Promise((resolve) => requestWaiters.push({ method, resolve }));
      },
    };
    socket.on('message', (data) => {
      const text = data.toString();
      raw.push(text);
      const frame = JSON.parse(text) as Frame;
      frames.push(frame);
      const i = requestWaiters.findIndex((w) => w.method === frame.method);
      if (i >= 0) {
        taken.add(frame);
        requestWaiters.splice(i, 1)[0].resolve(frame);
      }
      if (frame.method === 'connect') {
        if (options.onConnect) options.onConnect(conn, frame);
        else if (frame.params?.device && verifyDevice(frame.params)) conn.respond(frame.id!, true, { type: 'hello-ok' });
        else conn.respond(frame.id!, false, { message: 'device signature invalid' });
      }
    });
    connections.push(conn);
    if (options.onConnection) options.onConnection(conn);
    else conn.challenge();
    const w = waiters.shift();
    if (w) w(conn);
  });

  let seen = 0;
  return {
    port: (wss.address() as AddressInfo).port,
    connections,
    nextConnection() {
      if (connections.length > seen) return Promise.resolve(connections[seen++]);
      return new Promise((resolve) =>
        waiters.push((c) => {
          seen++;
          resolve(c);
        }),
      );
    },
    close() {
      for (const c of wss.clients) c.terminate();
      return new Promise((resolve) => wss.close(() => resolve()));
    },
  };
}
