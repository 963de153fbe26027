// The page's one client of the gateway: the connection and the chat over it,
// held for the life of the chat view.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  CHALLENGE_TIMEOUT_MS,
  GatewayConnection,
  INITIAL_BACKOFF_MS,
  MAX_BACKOFF_MS,
  type GatewayTimings,
} from '../gateway/connection';
import type { ChatMessage, DeviceInfo, GatewayState } from '../gateway/protocol';
import { useChat } from './useChat';

export interface UseGatewayResult {
  connected: boolean;
  /** A socket, a handshake or a reconnect wait is under way: the hook has not given up. */
  connecting: boolean;
  error: string | null;
  gatewayState: GatewayState | null;
  /** Why the gateway did not come up, as its start said; null once one is healthy. */
  startError: string | null;
  sendMessage: (text: string, sessionKey: string) => void;
  /** Stops the reply in progress of a conversation. */
  stopReply: (sessionKey: string) => void;
  messages: ChatMessage[];
  /** The reply in progress of each conversation: '' while awaited, else its text so far. */
  streams: Readonly<Record<string, string>>;
  /** The last reply error of each conversation, until the next send into it. */
  replyErrors: Readonly<Record<string, string>>;
}

/**
 * `timings` exists so tests can shorten the waits; the page always uses the
 * defaults.
 */
export function useGateway(timings?: Partial<GatewayTimings>): UseGatewayResult {
  const [connected, setConnected] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [gatewayState, setGatewayState] = useState<GatewayState | null>(null);
  const [startError, setStartError] = useState<string | null>(null);

  const timingRef = useRef<GatewayTimings>({
    initialBackoffMs: timings?.initialBackoffMs ?? INITIAL_BACKOFF_MS,
    maxBackoffMs: timings?.maxBackoffMs ?? MAX_BACKOFF_MS,
    challengeTimeoutMs: timings?.challengeTimeoutMs ?? CHALLENGE_TIMEOUT_MS,
  });
  // Device information is fetched once and kept for the life of the page.
  const deviceInfoRef = useRef<DeviceInfo | null>(null);
  const connectionRef = useRef<GatewayConnection | null>(null);

  const request = useCallback(
    (method: string, params: unknown) =>
      connectionRef.current?.request(method, params) ?? Promise.reject(new Error('gateway not connected')),
    [],
  );
  const { sendMessage, stopReply, messages, streams, replyErrors, chat } = useChat(request, setError);

  useEffect(() => {
    const connection = new GatewayConnection(
      {
        connected: setConnected,
        connecting: setConnecting,
        gatewayState: setGatewayState,
        startError: setStartError,
        error: setError,
        event: (name, payload) => {
          if (name === 'chat') chat.handleEvent(payload);
          else if (name === 'agent') chat.handleAgentEvent(payload);
          else if (name === 'chat.side_result') chat.handleSideResult(payload);
        },
        lost: () => chat.interrupt(),
      },
      timingRef.current,
      deviceInfoRef,
    );
    connectionRef.current = connection;
    connection.start();
    return () => {
      connection.stop();
      if (connectionRef.current === connection) connectionRef.current = null;
    };
  }, [chat]);

  return {
    connected,
    connecting,
    error,
    gatewayState,
    startError,
    sendMessage,
    stopReply,
    messages,
    streams,
    replyErrors,
  };
}
