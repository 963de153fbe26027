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
  /** Takes the payload of a "chat" event. */
  handleEvent: (payload: unknown) => void;
  /** Takes the payload of a "chat.side_result" event. */
  handleSideResult: (payload: unknown) => void;
  /** The socket closed: what the gateway had taken can no longer stream here. */
  interruptReplies: () => void;
}

// A reply awaited or in progress. A conversation may await several: a send
// made while a reply runs is queued by the gateway and answered after it.
interface Reply {
  sessionKey: string;
  // The runs that stream it: the send's idempotency key (the gateway's run
  // id for a send it runs at once) and the run id the gateway answered with,
  // or the run id of the turn in which the gateway answers a queued send.
  // Empty while a queued send waits for that turn.
  runIds: string[];
  text: string | null;
  // The gateway took the send; until then a close is reported by the send's own failure.
  accepted: boolean;
}

// The run that the gateway's answer to "chat.send" says is under way for the
// send, if any. It answers {runId, status: "started"} (or "in_flight" for a
// key it is running already) when it runs the send or queues it. A command it
// handles at once, such as "/stop", is answered without a run id
// ({ok, aborted, runIds}), and a key it has finished with by its final status;
// neither is followed by any event for the send.
function runUnderWay(answer: unknown): string | undefined {
  if (!isObject(answer)) return undefined;
  const { runId, status } = answer;
  if (typeof runId !== 'string' || runId === '') return undefined;
  return status === undefined || status === 'started' || status === 'in_flight' ? runId : undefined;
}

// The gateway names a conversation by the page's key or, in the events of
// its runs, by its own form of it: "agent:<agent id>:" and the key in lower case.
function conversationNamed(name: unknown, known: ReadonlySet<string>): string | undefined {
  if (typeof name !== 'string' || name === '') return undefined;
  if (known.has(name)) return name;
  const parts = name.split(':');
  if (parts.length < 3 || parts[0].toLowerCase() !== 'agent' || parts[1] === '') return name;
  const rest = parts.slice(2).join(':');
  for (const key of known) if (key.toLowerCase() === rest.toLowerCase()) return key;
  return rest;
}

/** `request` and `setError` must stay the same for the life of the hook. */
export function useChat(request: RequestSender, setError: (error: string | null) => void): UseChatResult {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [streams, setStreams] = useState<Readonly<Record<string, string>>>({});

  // Chat state that survives reconnects.
  // The replies awaited in each conversation, in the order of their questions.
  const repliesRef = useRef<Map<string, Reply[]>>(new Map());
  // The reply of each run under way.
  const runRepliesRef = useRef<Map<string, Reply>>(new Map());
  // The conversation of every run seen, so that even a late event of a run
  // is filed where its question was asked, whichever conversation is on screen.
  const runSessionsRef = useRef<Map<string, string>>(new Map());
  // The conversations this page has sent into.
  const conversationsRef = useRef<Set<string>>(new Set());
  const seenRef = useRef<Set<string>>(new Set());
  // The question of each send that failed, by the send's run id: should the
  // gateway have taken it after all, its events say so.
  const failedSendsRef = useRef<Map<string, string>>(new Map());

  // A conversation shows the first of its replies that has text, else a
  // typing indicator while any is awaited.
  const publishStreams = useCallback(() => {
    const next: Record<string, string> = {};
    for (const [key, list] of repliesRef.current) {
      if (list.length > 0) next[key] = list.find((r) => r.text !== null)?.text ?? '';
    }
    setStreams(next);
  }, []);

  const addReply = useCallback((reply: Reply) => {
    const list = repliesRef.current.get(reply.sessionKey);
    if (list === undefined) repliesRef.current.set(reply.sessionKey, [reply]);
    else list.push(reply);
    for (const runId of reply.runIds) {
      runRepliesRef.current.set(runId, reply);
      runSessionsRef.current.set(runId, reply.sessionKey);
    }
  }, []);

  const bindRun = useCallback((reply: Reply, runId: string) => {
    reply.runIds.push(runId);
    runRepliesRef.current.set(runId, reply);
    runSessionsRef.current.set(runId, reply.sessionKey);
  }, []);

  // Unbinds the reply's runs; the reply stays awaited in its conversation.
  const releaseRuns = useCallback((reply: Reply) => {
    for (const runId of reply.runIds) {
      if (runRepliesRef.current.get(runId) === reply) runRepliesRef.current.delete(runId);
    }
    reply.runIds = [];
  }, []);

  const removeReply = useCallback(
    (reply: Reply) => {
      releaseRuns(reply);
      const list = repliesRef.current.get(reply.sessionKey);
      const at = list?.indexOf(reply) ?? -1;
      if (list === undefined || at < 0) return false;
      list.splice(at, 1);
      if (list.length === 0) repliesRef.current.delete(reply.sessionKey);
      return true;
    },
    [releaseRuns],
  );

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
    (reply: Reply, ending: ReplyEnding) => {
      const text = reply.text ?? '';
      fileReply(reply.sessionKey, text.trim() === '' ? '' : text, ending);
    },
    [fileReply],
  );

  // What the gateway had taken can no longer stream here, so those replies
  // end now with what they have.
  const interruptReplies = useCallback(() => {
    let changed = false;
    for (const list of [...repliesRef.current.values()]) {
      for (const reply of [...list]) {
        if (!reply.accepted && reply.text === null) continue; // the send's failure reports it
        removeReply(reply);
        endReply(reply, 'interrupted');
        changed = true;
      }
    }
    if (changed) publishStreams();
  }, [endReply, publishStreams, removeReply]);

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

      const failedQuestion = failedSendsRef.current.get(runId);
      if (failedQuestion !== undefined) {
        failedSendsRef.current.delete(runId);
        setMessages((prev) =>
          prev.map((m) => (m.id === failedQuestion ? { ...m, sendError: undefined } : m)),
        );
      }

      let reply = runRepliesRef.current.get(runId);
      let sessionKey = reply?.sessionKey ?? runSessionsRef.current.get(runId);
      if (sessionKey === undefined) {
        // A run the page did not start: the turn in which the gateway answers
        // a send it had queued, or a run of another client. Either way it
        // belongs to the conversation it names, and to no other.
        sessionKey = conversationNamed(payload.sessionKey, conversationsRef.current);
        if (sessionKey === undefined) {
          if (state === 'error') setError(typeof payload.errorMessage === 'string' ? payload.errorMessage : 'Chat error');
          return;
        }
        // The gateway answers the sends it queued one turn each, in order.
        reply = repliesRef.current.get(sessionKey)?.find((r) => r.runIds.length === 0);
        if (reply !== undefined) bindRun(reply, runId);
        else runSessionsRef.current.set(runId, sessionKey);
      }

      if (state === 'delta') {
        const text = extractMessageText(payload.message);
        if (text === undefined) return;
        if (reply === undefined) {
          reply = { sessionKey, runIds: [], text, accepted: true };
          addReply(reply);
          bindRun(reply, runId);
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
      if (state === 'final') {
        const text = extractMessageText(payload.message);
        const content = text !== undefined && text.trim() !== '' ? text : reply?.text;
        if (typeof content === 'string' && content.trim() !== '') {
          if (reply !== undefined) removeReply(reply);
          fileReply(sessionKey, content);
        } else if (reply !== undefined) {
          // A send that the gateway has not run but queued behind the run
          // under way is ended at once, message-less, under the key it was
          // sent with; its answer comes in a turn of its own. The run of a
          // send ends under the gateway's own form of the key. Without an
          // earlier reply under way in its conversation there is nothing to
          // queue behind: the gateway dealt with the send and had no answer.
          const queued =
            reply.text === null &&
            payload.sessionKey === reply.sessionKey &&
            (repliesRef.current.get(reply.sessionKey)?.indexOf(reply) ?? 0) > 0;
          if (queued) {
            releaseRuns(reply);
          } else {
            removeReply(reply);
            fileReply(sessionKey, '', 'noReply');
          }
        }
      } else if (state === 'aborted') {
        if (reply !== undefined) {
          removeReply(reply);
          endReply(reply, 'interrupted');
        }
      } else {
        if (reply !== undefined) removeReply(reply);
        setError(typeof payload.errorMessage === 'string' ? payload.errorMessage : 'Chat error');
      }
      publishStreams();
    },
    [addReply, bindRun, endReply, fileReply, publishStreams, releaseRuns, removeReply, setError],
  );

  // A side question ("/btw …") is answered outside the conversation's runs: the
  // answer comes as a side result under the send's run id, and the send's
  // final that follows it carries no message.
  const handleSideResult = useCallback(
    (payload: unknown) => {
      if (!isObject(payload) || typeof payload.text !== 'string' || payload.text.trim() === '') return;
      const reply = runRepliesRef.current.get(String(payload.runId ?? ''));
      if (reply === undefined || reply.text !== null) return;
      removeReply(reply);
      fileReply(reply.sessionKey, payload.text);
      publishStreams();
    },
    [fileReply, publishStreams, removeReply],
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
      conversationsRef.current.add(sessionKey);
      setError(null);
      // The gateway runs the send under its idempotency key as the run id.
      const idempotencyKey = makeId();
      const reply: Reply = { sessionKey, runIds: [idempotencyKey], text: null, accepted: false };
      addReply(reply);
      publishStreams();
      request('chat.send', {
        sessionKey,
        message: trimmed,
        deliver: false,
        idempotencyKey,
      }).then(
        (payload) => {
          reply.accepted = true;
          const runId = runUnderWay(payload);
          if (runId === undefined) {
            // No event will come for it: the reply ends here, with nothing to file.
            if (reply.text === null && removeReply(reply)) publishStreams();
            return;
          }
          if (reply.runIds.includes(idempotencyKey) && !reply.runIds.includes(runId)) bindRun(reply, runId);
        },
        (e: unknown) => {
          console.error(`${LOG_TAG} send failed`, e);
          const reason = toErrorMessage(e);
          if (removeReply(reply)) publishStreams();
          // The question says so where it was asked, after the banner has gone.
          failedSendsRef.current.set(idempotencyKey, message.id);
          setMessages((prev) => prev.map((m) => (m.id === message.id ? { ...m, sendError: reason } : m)));
          setError(`Error: ${reason}`);
        },
      );
    },
    [addReply, bindRun, publishStreams, removeReply, request, setError],
  );

  return { sendMessage, messages, streams, handleEvent, handleSideResult, interruptReplies };
}
