// The gateway's WebSocket protocol as the page speaks it: the frames, the
// identity and parameters of the handshake, the text the device key signs,
// and the records the views are given.

export type GatewayState = 'Stopped' | 'Starting' | 'Running' | 'Stopping';

const GATEWAY_STATES: readonly string[] = ['Stopped', 'Starting', 'Running', 'Stopping'];

export function isGatewayState(value: unknown): value is GatewayState {
  return typeof value === 'string' && GATEWAY_STATES.includes(value);
}

/** What `get_gateway_info` answers. */
export interface GatewayInfo {
  port: number;
  token: string;
  state: string;
  /** Why the gateway did not come up, until a start becomes healthy. */
  start_error?: string | null;
}

/** What `get_device_info` answers. */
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
  /** Set on a user message whose send failed: why. */
  sendError?: string;
  /**
   * Set on a user message whose reply failed, or on a reply cut off by an
   * error when it answers no question of this page: the gateway's error text.
   */
  replyError?: string;
}

// The identity the page connects with. The native side pre-seeds a pairing
// entry that grants exactly this; a test holds the two sides together.
export const CLIENT_ID = 'openclaw-macos';
export const CLIENT_MODE = 'ui';
export const CLIENT_VERSION = '0.1.0';
export const ROLE = 'operator';
export const SCOPES: readonly string[] = ['operator.admin', 'operator.read', 'operator.write', 'operator.approvals'];

const PROTOCOL_VERSION = 3;

export interface RequestFrame {
  type: 'req';
  id: string;
  method: string;
  params: unknown;
}

export interface ResponseFrame {
  type: 'res';
  id: string;
  ok: boolean;
  payload?: unknown;
  error?: unknown;
}

export interface EventFrame {
  type: 'event';
  event: string;
  payload?: unknown;
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** The text of a request frame, compact and with the keys in wire order. */
export function encodeRequest(id: string, method: string, params: unknown): string {
  const frame: RequestFrame = { type: 'req', id, method, params };
  return JSON.stringify(frame);
}

/**
 * The response or event a received text holds, or null for a frame the page
 * does not read. Throws when the text is not JSON.
 */
export function decodeFrame(text: string): ResponseFrame | EventFrame | null {
  const frame: unknown = JSON.parse(text);
  if (!isObject(frame)) return null;
  if (frame.type === 'res') {
    if (typeof frame.id !== 'string') return null;
    return { type: 'res', id: frame.id, ok: frame.ok === true, payload: frame.payload, error: frame.error };
  }
  if (frame.type === 'event') {
    if (typeof frame.event !== 'string') return null;
    return { type: 'event', event: frame.event, payload: frame.payload };
  }
  return null;
}

/** Why a response with `ok` false failed. */
export function responseError(frame: ResponseFrame): string {
  const message = isObject(frame.error) ? frame.error.message : undefined;
  return typeof message === 'string' ? message : 'request failed';
}

/** The nonce of a "connect.challenge" payload, or null when it carries none. */
export function challengeNonce(payload: unknown): string | null {
  const nonce = isObject(payload) ? payload.nonce : undefined;
  return typeof nonce === 'string' && nonce !== '' ? nonce : null;
}

/** The v2 text that the device key signs for a handshake. */
export function signedText(deviceId: string, signedAt: number, token: string, nonce: string): string {
  return ['v2', deviceId, CLIENT_ID, CLIENT_MODE, ROLE, SCOPES.join(','), String(signedAt), token, nonce].join('|');
}

export interface DeviceAuth {
  id: string;
  publicKey: string;
  signature: string;
  signedAt: number;
  nonce: string;
}

export interface ConnectParams {
  minProtocol: number;
  maxProtocol: number;
  client: { id: string; version: string; platform: string; mode: string };
  role: string;
  scopes: string[];
  caps: string[];
  auth: { token: string };
  userAgent: string;
  locale: string;
  device?: DeviceAuth;
}

/** The params of the "connect" request; `device` only when the signed text was signed. */
export function connectParams(token: string, device?: DeviceAuth): ConnectParams {
  const params: ConnectParams = {
    minProtocol: PROTOCOL_VERSION,
    maxProtocol: PROTOCOL_VERSION,
    client: {
      id: CLIENT_ID,
      version: CLIENT_VERSION,
      platform: navigator.platform || 'desktop',
      mode: CLIENT_MODE,
    },
    role: ROLE,
    scopes: [...SCOPES],
    caps: [],
    auth: { token },
    userAgent: navigator.userAgent,
    locale: navigator.language,
  };
  if (device !== undefined) params.device = device;
  return params;
}

/** The text of a chat message's content: a plain text or the text parts of a list. */
export function extractMessageText(message: unknown): string | undefined {
  if (!isObject(message)) return undefined;
  const content = message.content;
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    const parts: string[] = [];
    for (const part of content) {
      if (isObject(part) && part.type === 'text' && typeof part.text === 'string') {
        parts.push(part.text);
      }
    }
    return parts.length > 0 ? parts.join('\n') : undefined;
  }
  if (typeof message.text === 'string') return message.text;
  return undefined;
}
