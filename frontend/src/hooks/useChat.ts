// The chat over the gateway connection: sends, the "chat" events, the
// messages of every conversation and the reply in progress of each.
import { useCallback, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { toErrorMessage } from '../lib/shell';
import { makeId } from '../lib/ids';
import { LOG_TAG } from '../gateway/connection';
import { extractMessageText, isObject, type ChatMessage, type ReplyEnding } from '../gateway/protocol';

/** Sends one request to the gateway; rejects when it cannot be sent or fails. */
export type RequestSender = (method: string, params: unknown) => Promise<unknown>;

export interface UseChatResult {
  sendMessage: (text: string, sessionKey: string) => void;
  messages: ChatMessage[];
  /** The reply in progress of each conversation: '' while awaited, else its text so far. */
  streams: Readonly<Record<string, string>>;
  /** The reply in progress of the conversation of the last send, or null. */
  streamContent: string | null;
  /** Takes the payload of a "chat" event. */
  handleEvent: (payload: unknown) => void;
  /** The socket closed: what the gateway had taken can no longer stream here. */
  interruptReplies: () => void;
}

// A reply in progress, one per conversation.
interface Reply {
  // The run it belongs to: the send's idempotency key (the gateway's run id),
  // or the run id of the first event that adopted it.
  runId: string;
  text: string | null;
  // The gateway took the send; until then a close is reported by the send's own failure.
  accepted: boolean;
}

/** `request` and `setError` must stay the same for the life of the hook. */
export function useChat(request: RequestSender, setError: (error: string | null) => void): UseChatResult {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [streams, setStreams] = useState<Readonly<Record<string, string>>>({});
  const [lastSessionKey, setLastSessionKey] = useState<string | null>(null);

  // Chat state that survives reconnects.
  const repliesRef = useRef<Map<string, Reply>>(new Map());
  // The conversation of every run this page started, so that each reply is
  // filed where its question was asked, whichever conversation is on screen.
  const runSessionsRef = useRef<Map<string, string>>(new Map());
  const seenRef = useRef<Set<string>>(new Set());
  const lastSessionKeyRef = useRef<string | null>(null);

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

  // What the gateway had taken can no longer stream here, so those replies
  // end now with what they have.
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

  const handleEvent = useCallback(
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
        // Rendered in the message's own task: a render left to React's
        // scheduler waits for a task of its own and often misses the coming
        // frame.
        flushSync(publishStreams);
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
    [endReply, fileReply, publishStreams, setError],
  );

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
      request('chat.send', {
        sessionKey,
        message: trimmed,
        deliver: false,
        idempotencyKey,
      }).then(
        (payload) => {
          reply.accepted = true;
          const runId = isObject(payload) ? payload.runId : undefined;
          if (typeof runId === 'string' && runId !== '' && runId !== reply.runId) {
            runSessionsRef.current.set(runId, sessionKey);
            reply.runId = runId;
          }
        },
        (e: unknown) => {
          console.error(`${LOG_TAG} send failed`, e);
          if (repliesRef.current.get(sessionKey) === reply) {
            repliesRef.current.delete(sessionKey);
            publishStreams();
          }
          setError(`Error: ${toErrorMessage(e)}`);
        },
      );
    },
    [publishStreams, request, setError],
  );

  const streamContent = lastSessionKey === null ? null : (streams[lastSessionKey] ?? null);
  return { sendMessage, messages, streams, streamContent, handleEvent, interruptReplies };
}
