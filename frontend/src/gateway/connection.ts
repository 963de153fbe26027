// The page's connection to the gateway: one socket at a time, the signed
// handshake, requests matched to their responses, the reconnect backoff and
// the gateway state events of the native side.
import { invokeCommand, listen } from '../lib/shell';
import { makeId } from '../lib/ids';
import {
  challengeNonce,
  connectParams,
  decodeFrame,
  encodeRequest,
  isGatewayState,
  responseError,
  signedText,
  type DeviceAuth,
  type DeviceInfo,
  type GatewayInfo,
  type GatewayState,
} from './protocol';

export const INITIAL_BACKOFF_MS = 1000;
export const MAX_BACKOFF_MS = 30000;
export const CHALLENGE_TIMEOUT_MS = 10000;

export interface GatewayTimings {
  initialBackoffMs: number;
  maxBackoffMs: number;
  challengeTimeoutMs: number;
}

/** The tag of the console records of the page's gateway client. */
export const LOG_TAG = '[useGateway]';
const STATE_EVENT = 'gateway-state-changed';

/** What the connection reports to its owner. */
export interface ConnectionListener {
  connected(value: boolean): void;
  /** A socket, a handshake or a reconnect wait is under way: the connection has not given up. */
  connecting(value: boolean): void;
  gatewayState(state: GatewayState): void;
  /** Why the gateway did not come up (the start's own text), or null. */
  startError(text: string | null): void;
  error(text: string | null): void;
  /** A gateway event other than the handshake's challenge. */
  event(name: string, payload: unknown): void;
  /** The current socket closed; the requests that went out on it are already rejected. */
  lost(): void;
}

interface Pending {
  resolve: (payload: unknown) => void;
  reject: (error: Error) => void;
  socket: WebSocket;
}

function nextBackoff(delay: number, max: number): number {
  return Math.min(delay * 2, max);
}

export class GatewayConnection {
  private stopped = false;
  private current: WebSocket | null = null;
  private readonly pending = new Map<string, Pending>();
  private backoff: number;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private challengeTimer: ReturnType<typeof setTimeout> | null = null;
  private handshakeSent = false;
  private nonce: string | null = null;
  private gatewayInfo: GatewayInfo | null = null;
  private unlisten: (() => void) | null = null;
  // Counts the sockets opened. A state query answers for the count it was
  // asked at; once a socket has been opened since, its answer is stale.
  private opened = 0;

  /**
   * `deviceInfo` is the page's cache of the device information, shared by the
   * connections of one page so that it is fetched once.
   */
  constructor(
    private readonly listener: ConnectionListener,
    private readonly timing: GatewayTimings,
    private readonly deviceInfo: { current: DeviceInfo | null },
  ) {
    this.backoff = timing.initialBackoffMs;
  }

  /** Follows the gateway state and connects whenever it runs. */
  start(): void {
    // Subscribe before asking for the state, so that a change between the
    // answer and the subscription cannot be missed.
    listen(STATE_EVENT, (payload) => this.onStateEvent(payload)).then(
      (stop) => {
        if (this.stopped) {
          stop();
          return;
        }
        this.unlisten = stop;
        this.queryInitialState();
      },
      (e) => {
        console.error(`${LOG_TAG} failed to subscribe to ${STATE_EVENT}`, e);
        if (!this.stopped) this.queryInitialState();
      },
    );
  }

  /** Ends everything for good: timers, socket, waiting requests and the subscription. */
  stop(): void {
    this.stopped = true;
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.cancelChallengeTimer();
    if (this.current !== null) {
      const socket = this.current;
      this.current = null;
      socket.close();
    }
    this.rejectPending(new Error('hook unmounted'));
    if (this.unlisten !== null) {
      this.unlisten();
      this.unlisten = null;
    }
  }

  /** Sends a request on the current socket; the matching response settles it. */
  request(method: string, params: unknown): Promise<unknown> {
    return this.requestOn(this.current, method, params);
  }

  private requestOn(socket: WebSocket | null, method: string, params: unknown): Promise<unknown> {
    if (socket === null || socket !== this.current || socket.readyState !== WebSocket.OPEN) {
      return Promise.reject(new Error('gateway not connected'));
    }
    const id = makeId();
    return new Promise<unknown>((resolve, reject) => {
      this.pending.set(id, { resolve, reject, socket });
      socket.send(encodeRequest(id, method, params));
    });
  }

  private rejectPending(error: Error, socket?: WebSocket): void {
    for (const [id, entry] of this.pending) {
      if (socket === undefined || entry.socket === socket) {
        this.pending.delete(id);
        entry.reject(error);
      }
    }
  }

  private noteState(state: unknown): void {
    if (!isGatewayState(state)) return;
    this.listener.gatewayState(state);
    if (state === 'Running') this.listener.startError(null);
  }

  private cancelChallengeTimer(): void {
    if (this.challengeTimer !== null) {
      clearTimeout(this.challengeTimer);
      this.challengeTimer = null;
    }
  }

  private async sendConnect(socket: WebSocket): Promise<void> {
    if (this.handshakeSent) return;
    this.handshakeSent = true;
    this.cancelChallengeTimer();
    const info = this.gatewayInfo;
    if (info === null) return;
    const nonce = this.nonce ?? '';
    const signedAt = Date.now();

    if (this.deviceInfo.current === null) {
      try {
        this.deviceInfo.current = await invokeCommand<DeviceInfo>('get_device_info');
      } catch (e) {
        console.error(`${LOG_TAG} failed to get device info`, e);
      }
    }

    let device: DeviceAuth | undefined;
    const deviceInfo = this.deviceInfo.current;
    if (deviceInfo !== null) {
      const payload = signedText(deviceInfo.device_id, signedAt, info.token, nonce);
      try {
        const signature = await invokeCommand<string>('sign_device_auth', { payload });
        device = { id: deviceInfo.device_id, publicKey: deviceInfo.public_key, signature, signedAt, nonce };
      } catch (e) {
        console.error(`${LOG_TAG} failed to sign device auth`, e);
      }
    }
    const params = connectParams(info.token, device);

    // A handshake begun for a socket that has since been replaced must not
    // touch the newer one.
    if (socket !== this.current) return;
    try {
      await this.requestOn(socket, 'connect', params);
      this.backoff = this.timing.initialBackoffMs;
      this.listener.connected(true);
      this.listener.connecting(false);
      this.listener.error(null);
    } catch (e) {
      console.error(`${LOG_TAG} connect handshake failed`, e);
      socket.close(4008, 'connect failed');
    }
  }

  private handleFrame(socket: WebSocket, text: string): void {
    let frame: ReturnType<typeof decodeFrame>;
    try {
      frame = decodeFrame(text);
    } catch {
      console.error(`${LOG_TAG} message parse error`, text);
      return;
    }
    if (frame === null) return;
    if (frame.type === 'res') {
      const entry = this.pending.get(frame.id);
      if (entry === undefined) return;
      this.pending.delete(frame.id);
      if (frame.ok) entry.resolve(frame.payload);
      else entry.reject(new Error(responseError(frame)));
    } else if (frame.event === 'connect.challenge') {
      const nonce = challengeNonce(frame.payload);
      if (nonce !== null) {
        this.nonce = nonce;
        void this.sendConnect(socket);
      }
    } else {
      this.listener.event(frame.event, frame.payload);
    }
  }

  private scheduleReconnect(): void {
    const delay = this.backoff;
    this.backoff = nextBackoff(delay, this.timing.maxBackoffMs);
    console.info(`${LOG_TAG} reconnecting in ${delay}ms`);
    this.listener.connecting(true);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.queryGatewayInfo(
        (info) => {
          this.noteState(info.state);
          if (info.state === 'Running') {
            this.openSocket(info);
          } else {
            const d = this.backoff;
            this.backoff = nextBackoff(d, this.timing.maxBackoffMs);
            this.reconnectTimer = setTimeout(() => {
              this.reconnectTimer = null;
              this.openSocket(info);
            }, d);
          }
        },
        (e, stale) => {
          console.error(`${LOG_TAG} failed to get gateway info`, e);
          if (stale) return;
          this.listener.error('Failed to get gateway info');
          this.listener.connecting(false);
        },
      );
    }, delay);
  }

  // Asks for the gateway information and stores the answer. An answer that
  // comes after the stop, or after a socket has been opened since the
  // question, is stale: it is dropped, and a stale failure is only logged.
  private queryGatewayInfo(
    answered: (info: GatewayInfo) => void,
    failed: (error: unknown, stale: boolean) => void,
  ): void {
    const asked = this.opened;
    const stale = () => this.stopped || asked !== this.opened;
    invokeCommand<GatewayInfo>('get_gateway_info').then(
      (info) => {
        if (stale()) return;
        this.gatewayInfo = info;
        this.listener.startError(typeof info.start_error === 'string' ? info.start_error : null);
        answered(info);
      },
      (e) => failed(e, stale()),
    );
  }

  private openSocket(info: GatewayInfo): void {
    if (this.stopped) return;
    // One socket at a time: whatever else was about to open one is moot.
    this.opened += 1;
    if (this.reconnectTimer !== null) {
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
    }
    this.listener.connecting(true);
    if (this.current !== null) {
      const replaced = this.current;
      this.current = null;
      this.cancelChallengeTimer();
      this.listener.connected(false);
      replaced.close();
    }
    const address = `ws://127.0.0.1:${info.port}`;
    console.info(`${LOG_TAG} opening ${address}`);
    const socket = new WebSocket(address);
    this.current = socket;

    socket.addEventListener('open', () => {
      if (socket !== this.current) return;
      console.info(`${LOG_TAG} websocket opened, waiting for connect.challenge...`);
      this.nonce = null;
      this.handshakeSent = false;
      this.cancelChallengeTimer();
      this.challengeTimer = setTimeout(() => {
        this.challengeTimer = null;
        if (!this.handshakeSent) {
          console.warn(`${LOG_TAG} connect.challenge not received within 10s, closing`);
          socket.close(4009, 'challenge timeout');
        }
      }, this.timing.challengeTimeoutMs);
    });
    socket.addEventListener('message', (event: MessageEvent) => {
      if (socket !== this.current) return;
      this.handleFrame(socket, typeof event.data === 'string' ? event.data : String(event.data));
    });
    socket.addEventListener('error', () => {
      if (socket !== this.current) return;
      console.error(`${LOG_TAG} websocket error`);
    });
    socket.addEventListener('close', (event: CloseEvent) => {
      console.warn(`${LOG_TAG} closed code=${event.code} reason=${event.reason}`);
      this.rejectPending(new Error(`gateway closed (${event.code})`), socket);
      if (socket !== this.current) return;
      this.current = null;
      this.cancelChallengeTimer();
      this.listener.connected(false);
      if (this.stopped) return;
      this.listener.lost();
      this.scheduleReconnect();
    });
  }

  private onStateEvent(payload: unknown): void {
    if (this.stopped) return;
    this.noteState(payload);
    if (payload === 'Running') {
      if (this.current !== null) return;
      this.queryGatewayInfo(
        (info) => {
          this.backoff = this.timing.initialBackoffMs;
          this.openSocket(info);
        },
        (e) => console.error(e),
      );
    } else if (payload === 'Stopped' || payload === 'Stopping') {
      this.listener.connected(false);
      // A start that failed says why in the gateway information.
      if (payload === 'Stopped') this.queryGatewayInfo(() => {}, (e) => console.error(e));
    }
  }

  private queryInitialState(): void {
    this.queryGatewayInfo(
      (info) => {
        this.noteState(info.state);
        if (info.state === 'Running') this.openSocket(info);
      },
      (e, stale) => {
        console.error(`${LOG_TAG} init error`, e);
        if (!stale) this.listener.error('Failed to connect to gateway');
      },
    );
  }
}
