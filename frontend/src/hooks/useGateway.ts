import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand, listen, toErrorMessage } from '../lib/shell';
import { makeId } from '../lib/ids';
import { extractMessageText } from '../lib/messageText';

export const INITIAL_BACKOFF_MS = 1000;
export const MAX_BACKOFF_MS = 30000;
export const CHALLENGE_TIMEOUT_MS = 10000;

export type GatewayState = 'Stopped' | 'Starting' | 'Running' | 'Stopping';

export interface GatewayInfo {
  port: number;
  token: string;
  state: string;
}

export interface DeviceInfo {
  device_id: string;
  public_key: string;
}

/** How a reply ended when it did not end with a final text of its own. */
export type ReplyEnding = 'interrupted' | 'noReply';

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  timestamp: number;
  sessionKey: string;
  /** Set on an assistant message that stands for a reply cut off or never given. */
  ending?: ReplyEnding;
}

export interface GatewayTimings {
  initialBackoffMs: number;
  maxBackoffMs: number;
  challengeTimeoutMs: number;
}

export interface UseGatewayResult {
  connected: boolean;
  /** A socket, a handshake or a reconnect wait is under way: the hook has not given up. */
  connecting: boolean;
  error: string | null;
  gatewayState: GatewayState | null;
  sendMessage: (text: string, sessionKey: string) => void;
  messages: ChatMessage[];
  /** The reply in progress of each conversation: '' while awaited, else its text so far. */
  streams: Readonly<Record<string, string>>;
  /** The reply in progress of the conversation of the last send, or null. */
  streamContent: string | null;
}

const CLIENT_ID = 'openclaw-macos';
const CLIENT_MODE = 'ui';
const CLIENT_VERSION = '0.1.0';
const ROLE = 'operator';
const SCOPES = ['operator.admin', 'operator.read', 'operator.write', 'operator.approvals'];
const STATE_EVENT = 'gateway-state-changed';
const TAG = '[useGateway]';

const GATEWAY_STATES: readonly string[] = ['Stopped', 'Starting', 'Running', 'Stopping'];

// A reply in progress, one per conversation.
interface Reply {
  // The run it belongs to: the send's idempotency key (the gateway's run id),
  // or the run id of the first event that adopted it.
  runId: string;
  text: string | null;
  // The gateway took the send; until then a close is reported by the send's own failure.
  accepted: boolean;
}

interface Pending {
  resolve: (payload: unknown) => void;
  reject: (error: Error) => void;
  socket: WebSocket;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function nextBackoff(delay: number, max: number): number {
  return Math.min(delay * 2, max);
}

/**
 * The page's one client of the gateway's WebSocket protocol. `timings` exists so
 * tests can shorten the waits; the page always uses the defaults.
 */
export function useGateway(timings?: Partial<GatewayTimings>): UseGatewayResult {
  const [connected, setConnected] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [gatewayState, setGatewayState] = useState<GatewayState | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [streams, setStreams] = useState<Readonly<Record<string, string>>>({});
  const [lastSessionKey, setLastSessionKey] = useState<string | null>(null);

  const timingRef = useRef<GatewayTimings>({
    initialBackoffMs: timings?.initialBackoffMs ?? INITIAL_BACKOFF_MS,
    maxBackoffMs: timings?.maxBackoffMs ?? MAX_BACKOFF_MS,
    challengeTimeoutMs: timings?.challengeTimeoutMs ?? CHALLENGE_TIMEOUT_MS,
  });

  // Device information is fetched once and kept for the life of the page.
  const deviceInfoRef = useRef<DeviceInfo | null>(null);
  // Chat state that survives reconnects.
  const repliesRef = useRef<Map<string, Reply>>(new Map());
  // The conversation of every run this page started, so that each reply is
  // filed where its question was asked, whichever conversation is on screen.
  const runSessionsRef = useRef<Map<string, string>>(new Map());
  const seenRef = useRef<Set<string>>(new Set());
  const lastSessionKeyRef = useRef<string | null>(null);
  // Set by the mounted effect; sendMessage reaches the connection through it.
  const sendRequestRef = useRef<(method: string, params: unknown) => Promise<unknown>>(() =>
    Promise.reject(new Error('gateway not connected')),
  );

  const publishStreams = useCallback(() => {
    const next: Record<string, string> = {};
    for (const [key, reply] of repliesRef.current) next[key] = reply.text ?? '';
    setStreams(next);
  }, []);

  const fileReply = useCallback((sessionKey: string, content: string, ending?: ReplyEnding) => {
    const message: ChatMessage = {
      id: makeId(),
      role: 'assistant',
      content,
      timestamp: Date.now(),
      sessionKey,
    };
    if (ending !== undefined) message.ending = ending;
    setMessages((prev) => [...prev, message]);
  }, []);

  // A reply that ends without a final text keeps what streamed and says so.
  const endReply = useCallback(
    (sessionKey: string, reply: Reply, ending: ReplyEnding) => {
      const text = reply.text ?? '';
      fileReply(sessionKey, text.trim() === '' ? '' : text, ending);
    },
    [fileReply],
  );

  // Called when the socket closes: what the gateway had taken can no longer
  // stream here, so those replies end now with what they have.
  const interruptReplies = useCallback(() => {
    let changed = false;
    for (const [key, reply] of repliesRef.current) {
      if (!reply.accepted && reply.text === null) continue; // the send's failure reports it
      repliesRef.current.delete(key);
      endReply(key, reply, 'interrupted');
      changed = true;
    }
    if (changed) publishStreams();
  }, [endReply, publishStreams]);

  const handleChatEvent = useCallback(
    (payload: unknown) => {
      if (!isObject(payload)) return;
      const state = payload.state;
      if (state === 'final' || state === 'aborted' || state === 'error') {
        const key = `${String(payload.runId ?? '')}:${state}`;
        if (seenRef.current.has(key)) return;
        seenRef.current.add(key);
      }
      if (state !== 'delta' && state !== 'final' && state !== 'aborted' && state !== 'error') return;
      const runId = String(payload.runId ?? '');
      const knownRun = runSessionsRef.current.get(runId);
      const sessionKey =
        knownRun ??
        lastSessionKeyRef.current ??
        (typeof payload.sessionKey === 'string' ? payload.sessionKey : '');
      const replies = repliesRef.current;
      let reply = replies.get(sessionKey);
      // An earlier run of a conversation that has been asked again since:
      // its text is filed, but the newer reply's stream stays untouched.
      const superseded = reply !== undefined && knownRun !== undefined && reply.runId !== runId;
      if (superseded) reply = undefined;

      if (state === 'delta') {
        const text = extractMessageText(payload.message);
        if (text === undefined || superseded) return;
        if (reply === undefined) {
          replies.set(sessionKey, { runId, text, accepted: true });
        } else {
          reply.text = text;
          reply.accepted = true;
        }
        publishStreams();
        return;
      }
      if (!superseded) replies.delete(sessionKey);
      if (state === 'final') {
        const text = extractMessageText(payload.message);
        const content = text !== undefined && text.trim() !== '' ? text : reply?.text;
        if (typeof content === 'string' && content.trim() !== '') {
          fileReply(sessionKey, content);
        } else if (reply !== undefined) {
          fileReply(sessionKey, '', 'noReply');
        }
      } else if (state === 'aborted') {
        if (reply !== undefined) endReply(sessionKey, reply, 'interrupted');
      } else {
        setError(typeof payload.errorMessage === 'string' ? payload.errorMessage : 'Chat error');
      }
      if (!superseded) publishStreams();
    },
    [endReply, fileReply, publishStreams],
  );

  useEffect(() => {
    const timing = timingRef.current;
    let unmounted = false;
    let current: WebSocket | null = null;
    const pending = new Map<string, Pending>();
    let backoff = timing.initialBackoffMs;
    let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
    let challengeTimer: ReturnType<typeof setTimeout> | null = null;
    let handshakeSent = false;
    let nonce: string | null = null;
    let gatewayInfo: GatewayInfo | null = null;
    let unlisten: (() => void) | null = null;
    // Counts the sockets opened. A state query answers for the count it was
    // asked at; once a socket has been opened since, its answer is stale.
    let opened = 0;

    const noteState = (state: unknown) => {
      if (typeof state === 'string' && GATEWAY_STATES.includes(state)) {
        setGatewayState(state as GatewayState);
      }
    };

    const cancelChallengeTimer = () => {
      if (challengeTimer !== null) {
        clearTimeout(challengeTimer);
        challengeTimer = null;
      }
    };

    const rejectPending = (error: Error, socket?: WebSocket) => {
      for (const [id, entry] of pending) {
        if (socket === undefined || entry.socket === socket) {
          pending.delete(id);
          entry.reject(error);
        }
      }
    };

    const sendRequestOn = (socket: WebSocket | null, method: string, params: unknown) => {
      if (socket === null || socket !== current || socket.readyState !== WebSocket.OPEN) {
        return Promise.reject(new Error('gateway not connected'));
      }
      const id = makeId();
      return new Promise<unknown>((resolve, reject) => {
        pending.set(id, { resolve, reject, socket });
        socket.send(JSON.stringify({ type: 'req', id, method, params }));
      });
    };

    sendRequestRef.current = (method, params) => sendRequestOn(current, method, params);

    const sendConnect = async (socket: WebSocket) => {
      if (handshakeSent) return;
      handshakeSent = true;
      cancelChallengeTimer();
      const info = gatewayInfo;
      if (info === null) return;
      const challengeNonce = nonce ?? '';
      const signedAt = Date.now();

      if (deviceInfoRef.current === null) {
        try {
          deviceInfoRef.current = await invokeCommand<DeviceInfo>('get_device_info');
        } catch (e) {
          console.error(`${TAG} failed to get device info`, e);
        }
      }

      let device: Record<string, unknown> | undefined;
      const deviceInfo = deviceInfoRef.current;
      if (deviceInfo !== null) {
        const payload = [
          'v2',
          deviceInfo.device_id,
          CLIENT_ID,
          CLIENT_MODE,
          ROLE,
          SCOPES.join(','),
          String(signedAt),
          info.token,
          challengeNonce,
        ].join('|');
        try {
          const signature = await invokeCommand<string>('sign_device_auth', { payload });
          device = {
            id: deviceInfo.device_id,
            publicKey: deviceInfo.public_key,
            signature,
            signedAt,
            nonce: challengeNonce,
          };
        } catch (e) {
          console.error(`${TAG} failed to sign device auth`, e);
        }
      }

      const params: Record<string, unknown> = {
        minProtocol: 3,
        maxProtocol: 3,
        client: {
          id: CLIENT_ID,
          version: CLIENT_VERSION,
          platform: navigator.platform || 'desktop',
          mode: CLIENT_MODE,
        },
        role: ROLE,
        scopes: [...SCOPES],
        caps: [],
        auth: { token: info.token },
        userAgent: navigator.userAgent,
        locale: navigator.language,
      };
      if (device !== undefined) params.device = device;

      // A handshake begun for a socket that has since been replaced must not
      // touch the newer one.
      if (socket !== current) return;
      try {
        await sendRequestOn(socket, 'connect', params);
        backoff = timing.initialBackoffMs;
        setConnected(true);
        setConnecting(false);
        setError(null);
      } catch (e) {
        console.error(`${TAG} connect handshake failed`, e);
        socket.close(4008, 'connect failed');
      }
    };

    const handleFrame = (socket: WebSocket, text: string) => {
      let frame: unknown;
      try {
        frame = JSON.parse(text);
      } catch {
        console.error(`${TAG} message parse error`, text);
        return;
      }
      if (!isObject(frame)) return;
      if (frame.type === 'res') {
        const id = frame.id;
        if (typeof id !== 'string') return;
        const entry = pending.get(id);
        if (entry === undefined) return;
        pending.delete(id);
        if (frame.ok === true) {
          entry.resolve(frame.payload);
        } else {
          const err = isObject(frame.error) ? frame.error.message : undefined;
          entry.reject(new Error(typeof err === 'string' ? err : 'request failed'));
        }
      } else if (frame.type === 'event') {
        if (frame.event === 'connect.challenge') {
          const payload = frame.payload;
          const n = isObject(payload) ? payload.nonce : undefined;
          if (typeof n === 'string' && n !== '') {
            nonce = n;
            void sendConnect(socket);
          }
        } else if (frame.event === 'chat') {
          handleChatEvent(frame.payload);
        }
      }
    };

    const scheduleReconnect = () => {
      const delay = backoff;
      backoff = nextBackoff(delay, timing.maxBackoffMs);
      console.info(`${TAG} reconnecting in ${delay}ms`);
      setConnecting(true);
      reconnectTimer = setTimeout(() => {
        reconnectTimer = null;
        const asked = opened;
        invokeCommand<GatewayInfo>('get_gateway_info').then(
          (info) => {
            if (unmounted || asked !== opened) return;
            gatewayInfo = info;
            noteState(info.state);
            if (info.state === 'Running') {
              openSocket(info);
            } else {
              const d = backoff;
              backoff = nextBackoff(d, timing.maxBackoffMs);
              reconnectTimer = setTimeout(() => {
                reconnectTimer = null;
                openSocket(info);
              }, d);
            }
          },
          (e) => {
            console.error(`${TAG} failed to get gateway info`, e);
            if (unmounted || asked !== opened) return;
            setError('Failed to get gateway info');
            setConnecting(false);
          },
        );
      }, delay);
    };

    function openSocket(info: GatewayInfo) {
      if (unmounted) return;
      // One socket at a time: whatever else was about to open one is moot.
      opened += 1;
      if (reconnectTimer !== null) {
        clearTimeout(reconnectTimer);
        reconnectTimer = null;
      }
      setConnecting(true);
      if (current !== null) {
        const replaced = current;
        current = null;
        cancelChallengeTimer();
        setConnected(false);
        replaced.close();
      }
      const address = `ws://127.0.0.1:${info.port}`;
      console.info(`${TAG} opening ${address}`);
      const socket = new WebSocket(address);
      current = socket;

      socket.addEventListener('open', () => {
        if (socket !== current) return;
        console.info(`${TAG} websocket opened, waiting for connect.challenge...`);
        nonce = null;
        handshakeSent = false;
        cancelChallengeTimer();
        challengeTimer = setTimeout(() => {
          challengeTimer = null;
          if (!handshakeSent) {
            console.warn(`${TAG} connect.challenge not received within 10s, closing`);
            socket.close(4009, 'challenge timeout');
          }
        }, timing.challengeTimeoutMs);
      });
      socket.addEventListener('message', (event: MessageEvent) => {
        if (socket !== current) return;
        handleFrame(socket, typeof event.data === 'string' ? event.data : String(event.data));
      });
      socket.addEventListener('error', () => {
        if (socket !== current) return;
        console.error(`${TAG} websocket error`);
      });
      socket.addEventListener('close', (event: CloseEvent) => {
        console.warn(`${TAG} closed code=${event.code} reason=${event.reason}`);
        rejectPending(new Error(`gateway closed (${event.code})`), socket);
        if (socket !== current) return;
        current = null;
        cancelChallengeTimer();
        setConnected(false);
        if (unmounted) return;
        interruptReplies();
        scheduleReconnect();
      });
    }

    const onStateEvent = (payload: unknown) => {
      if (unmounted) return;
      noteState(payload);
      if (payload === 'Running') {
        if (current !== null) return;
        const asked = opened;
        invokeCommand<GatewayInfo>('get_gateway_info').then(
          (info) => {
            if (unmounted || asked !== opened) return;
            gatewayInfo = info;
            backoff = timing.initialBackoffMs;
            openSocket(info);
          },
          (e) => console.error(e),
        );
      } else if (payload === 'Stopped' || payload === 'Stopping') {
        setConnected(false);
      }
    };

    const queryInitialState = () => {
      const asked = opened;
      invokeCommand<GatewayInfo>('get_gateway_info').then(
        (info) => {
          if (unmounted || asked !== opened) return;
          gatewayInfo = info;
          noteState(info.state);
          if (info.state === 'Running') openSocket(info);
        },
        (e) => {
          console.error(`${TAG} init error`, e);
          if (!unmounted && asked === opened) setError('Failed to connect to gateway');
        },
      );
    };

    // Subscribe before asking for the state, so that a change between the
    // answer and the subscription cannot be missed.
    listen(STATE_EVENT, onStateEvent).then(
      (stop) => {
        if (unmounted) {
          stop();
          return;
        }
        unlisten = stop;
        queryInitialState();
      },
      (e) => {
        console.error(`${TAG} failed to subscribe to ${STATE_EVENT}`, e);
        if (!unmounted) queryInitialState();
      },
    );

    return () => {
      unmounted = true;
      if (reconnectTimer !== null) clearTimeout(reconnectTimer);
      reconnectTimer = null;
      cancelChallengeTimer();
      if (current !== null) {
        const socket = current;
        current = null;
        socket.close();
      }
      rejectPending(new Error('hook unmounted'));
      sendRequestRef.current = () => Promise.reject(new Error('gateway not connected'));
      if (unlisten !== null) {
        unlisten();
        unlisten = null;
      }
    };
  }, [handleChatEvent, interruptReplies]);

  const sendMessage = useCallback(
    (text: string, sessionKey: string) => {
      const trimmed = text.trim();
      if (trimmed === '') return;
      const message: ChatMessage = {
        id: makeId(),
        role: 'user',
        content: trimmed,
        timestamp: Date.now(),
        sessionKey,
      };
      setMessages((prev) => [...prev, message]);
      seenRef.current = new Set();
      lastSessionKeyRef.current = sessionKey;
      setLastSessionKey(sessionKey);
      setError(null);
      // The gateway runs the send under its idempotency key as the run id.
      const idempotencyKey = makeId();
      runSessionsRef.current.set(idempotencyKey, sessionKey);
      const reply: Reply = { runId: idempotencyKey, text: null, accepted: false };
      repliesRef.current.set(sessionKey, reply);
      publishStreams();
      sendRequestRef
        .current('chat.send', {
          sessionKey,
          message: trimmed,
          deliver: false,
          idempotencyKey,
        })
        .then(
          (payload) => {
            reply.accepted = true;
            const runId = isObject(payload) ? payload.runId : undefined;
            if (typeof runId === 'string' && runId !== '' && runId !== reply.runId) {
              runSessionsRef.current.set(runId, sessionKey);
              reply.runId = runId;
            }
          },
          (e: unknown) => {
            console.error(`${TAG} send failed`, e);
            if (repliesRef.current.get(sessionKey) === reply) {
              repliesRef.current.delete(sessionKey);
              publishStreams();
            }
            setError(`Error: ${toErrorMessage(e)}`);
          },
        );
    },
    [publishStreams],
  );

  const streamContent = lastSessionKey === null ? null : (streams[lastSessionKey] ?? null);
  return { connected, connecting, error, gatewayState, sendMessage, messages, streams, streamContent };
}
