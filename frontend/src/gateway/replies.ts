// The chat over the gateway connection, without React: the sends, the
// "chat" events, the messages of every conversation and the reply in
// progress of each.
import { toErrorMessage } from '../lib/shell';
import { makeId } from '../lib/ids';
import { LOG_TAG } from './connection';
import { extractMessageText, isObject, type ChatMessage, type ReplyEnding } from './protocol';

/** Sends one request to the gateway; rejects when it cannot be sent or fails. */
export type RequestSender = (method: string, params: unknown) => Promise<unknown>;

/** The reply in progress of each conversation: '' while awaited, else its text so far. */
export type Streams = Readonly<Record<string, string>>;

/** What the chat reports to its owner; each call carries the whole new value. */
export interface RepliesListener {
  messages(messages: ChatMessage[]): void;
  /** `now`: a delta's text, to be shown in the message's own task. */
  streams(streams: Streams, now: boolean): void;
  /** The last reply error of each conversation, until the next send into it. */
  replyErrors(errors: Readonly<Record<string, string>>): void;
  /** The error of the whole chat: a send that did not reach the gateway. */
  error(text: string | null): void;
}

// A reply awaited or in progress. A conversation may await several: a send
// made while a reply runs is queued by the gateway and answered after it.
interface Reply {
  sessionKey: string;
  // The id of the user message it answers, if the page asked it.
  questionId: string | undefined;
  // The runs that stream it: the send's idempotency key (the gateway's run
  // id for a send it runs at once) and the run id the gateway answered with,
  // or the run id of the turn in which the gateway answers a queued send.
  // Empty while a queued send waits for that turn.
  runIds: string[];
  text: string | null;
  // The gateway took the send; until then a close is reported by the send's own failure.
  accepted: boolean;
}

// A reply whose run the gateway ended with an error. The gateway may still
// try it again by itself (a stream the provider broke, a provider's 429 or
// 500: up to three more attempts, 2, 4 and 8 s apart), under the same run
// id. Those attempts come as "agent" events only, without a conversation key
// and without any "chat" event: lifecycle "start", "assistant" events with
// the whole text so far, and lifecycle "end" or "error". An attempt that
// brings text resumes the reply, and what the error left is taken back.
interface FailedReply {
  reply: Reply;
  // The message that keeps the text streamed before the error, if any.
  keptId: string | undefined;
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

// The gateway keeps a silent reply ("NO_REPLY") out of its events, and out
// of its "chat" events while it streams any text that may be its start. Its
// "agent" events still carry such a start ("NO", "NO_RE"), then nothing more
// for a reply that turns out silent: an attempt read from them shows none,
// and ends as no reply on one that only "NO_REPLY" can start.
function startOfSilent(text: string): boolean {
  const start = text.trim().toUpperCase();
  return /^[A-Z_]+$/.test(start) && 'NO_REPLY'.startsWith(start);
}

// The text of a chat error as the gateway gives it.
function errorText(payload: Record<string, unknown>): string {
  return typeof payload.errorMessage === 'string' ? payload.errorMessage : 'Chat error';
}

// Runs remembered for their late events: far more than a conversation has under way.
export const RUNS_KEPT = 500;

export class ChatReplies {
  private messageList: ChatMessage[] = [];
  // The replies awaited in each conversation, in the order of their questions.
  private readonly replies = new Map<string, Reply[]>();
  // The reply of each run under way.
  private readonly runReplies = new Map<string, Reply>();
  // The conversation of every run seen, so that even a late event of a run
  // is filed where its question was asked, whichever conversation is on screen.
  private readonly runSessions = new Map<string, string>();
  // The question of every run seen that answers one.
  private readonly runQuestions = new Map<string, string>();
  // The conversations this page has sent into.
  private readonly conversations = new Set<string>();
  private seen = new Set<string>();
  // The question of each send that failed, by the send's run id: should the
  // gateway have taken it after all, its events say so.
  private readonly failedSends = new Map<string, string>();
  // The replies ended by an error, by run id.
  private readonly failedRuns = new Map<string, FailedReply>();
  // The failed runs the gateway is trying again, followed through their "agent" events.
  private readonly retried = new Set<string>();
  // The text of the attempt under way of each run in `retried`.
  private readonly attempts = new Map<string, string>();
  private errors: Record<string, string> = {};

  constructor(
    private readonly request: RequestSender,
    private readonly listener: RepliesListener,
    // How many runs' conversations, questions and failures are remembered.
    private readonly runsKept = RUNS_KEPT,
  ) {}

  get messages(): readonly ChatMessage[] {
    return this.messageList;
  }

  /** Sends a user message into a conversation. */
  send(text: string, sessionKey: string): void {
    const trimmed = text.trim();
    if (trimmed === '') return;
    const message: ChatMessage = {
      id: makeId(),
      role: 'user',
      content: trimmed,
      timestamp: Date.now(),
      sessionKey,
    };
    this.setMessages([...this.messageList, message]);
    this.seen = new Set();
    this.conversations.add(sessionKey);
    this.listener.error(null);
    if (sessionKey in this.errors) {
      const { [sessionKey]: _gone, ...rest } = this.errors;
      this.setReplyErrors(rest);
    }
    // The gateway runs the send under its idempotency key as the run id.
    const idempotencyKey = makeId();
    const reply: Reply = { sessionKey, questionId: message.id, runIds: [idempotencyKey], text: null, accepted: false };
    this.addReply(reply);
    this.publishStreams();
    this.request('chat.send', {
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
          if (reply.text === null && this.removeReply(reply)) this.publishStreams();
          return;
        }
        if (reply.runIds.includes(idempotencyKey) && !reply.runIds.includes(runId)) this.bindRun(reply, runId);
      },
      (e: unknown) => {
        console.error(`${LOG_TAG} send failed`, e);
        const reason = toErrorMessage(e);
        if (this.removeReply(reply)) this.publishStreams();
        // The question says so where it was asked, after the banner has gone.
        this.remember(this.failedSends, idempotencyKey, message.id);
        this.updateMessage(message.id, { sendError: reason });
        this.listener.error(`Error: ${reason}`);
      },
    );
  }

  /**
   * Stops the reply in progress of a conversation (the first one awaited):
   * the gateway ends its run as aborted, with the text streamed so far,
   * which stays marked as cut off. A reply that has no run yet (a send
   * waiting behind another) stops every run of the conversation.
   */
  stop(sessionKey: string): void {
    const reply = this.replies.get(sessionKey)?.[0];
    if (reply === undefined) return;
    const [runId] = reply.runIds;
    this.request('chat.abort', runId === undefined ? { sessionKey } : { sessionKey, runId }).then(
      () => {},
      (e: unknown) => {
        console.error(`${LOG_TAG} stop failed`, e);
        this.listener.error(`Error: ${toErrorMessage(e)}`);
      },
    );
  }

  /** Takes the payload of a "chat" event. */
  handleEvent(payload: unknown): void {
    if (!isObject(payload)) return;
    const state = payload.state;
    if (state === 'final' || state === 'aborted' || state === 'error') {
      const key = `${String(payload.runId ?? '')}:${state}`;
      if (this.seen.has(key)) return;
      this.seen.add(key);
    }
    if (state !== 'delta' && state !== 'final' && state !== 'aborted' && state !== 'error') return;
    const runId = String(payload.runId ?? '');

    const failedQuestion = this.failedSends.get(runId);
    if (failedQuestion !== undefined) {
      this.failedSends.delete(runId);
      this.updateMessage(failedQuestion, { sendError: undefined });
    }
    // A failed run that streams or ends again is the gateway's next attempt at it.
    if ((state === 'delta' || state === 'final') && this.resume(runId)) this.seen.delete(`${runId}:error`);

    let reply = this.runReplies.get(runId);
    let sessionKey = reply?.sessionKey ?? this.runSessions.get(runId);
    if (sessionKey === undefined) {
      // A run the page did not start: the turn in which the gateway answers
      // a send it had queued, or a run of another client. Either way it
      // belongs to the conversation it names, and to no other.
      sessionKey = conversationNamed(payload.sessionKey, this.conversations);
      if (sessionKey === undefined) {
        // An error of no conversation can only be the chat's.
        if (state === 'error') this.listener.error(errorText(payload));
        return;
      }
      // The gateway answers the sends it queued one turn each, in order.
      reply = this.replies.get(sessionKey)?.find((r) => r.runIds.length === 0);
      if (reply !== undefined) this.bindRun(reply, runId);
      else this.remember(this.runSessions, runId, sessionKey);
    }

    if (state === 'delta') {
      const text = extractMessageText(payload.message);
      if (text === undefined) return;
      if (reply === undefined) {
        reply = { sessionKey, questionId: undefined, runIds: [], text, accepted: true };
        this.addReply(reply);
        this.bindRun(reply, runId);
      } else {
        reply.text = text;
        reply.accepted = true;
      }
      this.publishStreams(true);
      return;
    }
    if (state === 'final') {
      const text = extractMessageText(payload.message);
      const content = text !== undefined && text.trim() !== '' ? text : reply?.text;
      if (typeof content === 'string' && content.trim() !== '') {
        if (reply !== undefined) this.removeReply(reply);
        this.fileReply(sessionKey, content);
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
          (this.replies.get(reply.sessionKey)?.indexOf(reply) ?? 0) > 0;
        if (queued) {
          this.releaseRuns(reply);
        } else {
          this.removeReply(reply);
          this.fileReply(sessionKey, '', 'noReply');
        }
      }
    } else if (state === 'aborted') {
      if (reply !== undefined) {
        this.removeReply(reply);
        this.endReply(reply, 'interrupted');
      }
    } else {
      // A run whose reply has ended already still fails its question.
      reply ??= { sessionKey, questionId: this.runQuestions.get(runId), runIds: [], text: null, accepted: true };
      this.fail(reply, runId, errorText(payload));
    }
    this.publishStreams();
  }

  /**
   * Takes the payload of an "agent" event. Only the attempts of a run that
   * failed are read: every other run is followed through its "chat" events.
   */
  handleAgentEvent(payload: unknown): void {
    if (!isObject(payload) || !isObject(payload.data)) return;
    const runId = String(payload.runId ?? '');
    const { data } = payload;
    const phase = payload.stream === 'lifecycle' ? data.phase : undefined;
    const text = payload.stream === 'assistant' && typeof data.text === 'string' ? data.text : undefined;
    if ((text !== undefined || phase === 'end') && this.resume(runId)) this.retried.add(runId);
    if (!this.retried.has(runId)) return;
    const reply = this.runReplies.get(runId);
    if (reply === undefined) {
      this.retried.delete(runId);
      this.attempts.delete(runId);
      return;
    }
    if (text !== undefined) {
      this.attempts.set(runId, text);
      if (!startOfSilent(text)) reply.text = text;
      reply.accepted = true;
      this.publishStreams(true);
    } else if (phase === 'end' || phase === 'error') {
      const attempt = this.attempts.get(runId);
      this.retried.delete(runId);
      this.attempts.delete(runId);
      // Should the gateway also send the run's terminal "chat" event, it is the same ending.
      this.seen.add(`${runId}:${phase === 'end' ? 'final' : 'error'}`);
      this.removeReply(reply);
      if (phase === 'error') {
        this.fail(reply, runId, typeof data.error === 'string' ? data.error : 'Chat error');
      } else if (attempt !== undefined && attempt.trim() !== '' && !(startOfSilent(attempt) && attempt.includes('_'))) {
        this.fileReply(reply.sessionKey, attempt);
      } else if (attempt === undefined && reply.text !== null && reply.text.trim() !== '') {
        this.fileReply(reply.sessionKey, reply.text);
      } else {
        this.fileReply(reply.sessionKey, '', 'noReply');
      }
      this.publishStreams();
    }
  }

  /**
   * Takes the payload of a "chat.side_result" event. A side question
   * ("/btw …") is answered outside the conversation's runs: the answer comes
   * as a side result under the send's run id, and the send's final that
   * follows it carries no message.
   */
  handleSideResult(payload: unknown): void {
    if (!isObject(payload) || typeof payload.text !== 'string' || payload.text.trim() === '') return;
    const reply = this.runReplies.get(String(payload.runId ?? ''));
    if (reply === undefined || reply.text !== null) return;
    this.removeReply(reply);
    this.fileReply(reply.sessionKey, payload.text);
    this.publishStreams();
  }

  /** The socket closed: what the gateway had taken can no longer stream here, so it ends now with what it has. */
  interrupt(): void {
    let changed = false;
    for (const list of [...this.replies.values()]) {
      for (const reply of [...list]) {
        if (!reply.accepted && reply.text === null) continue; // the send's failure reports it
        const retried = reply.runIds.filter((runId) => this.retried.has(runId));
        this.removeReply(reply);
        const keptId = this.endReply(reply, 'interrupted');
        // An attempt the gateway is making goes on without the socket, and
        // its later "agent" events carry no conversation: the run is taken
        // as failed, so that they resume it in place of what is kept here.
        for (const runId of retried) {
          this.retried.delete(runId);
          this.attempts.delete(runId);
          this.remember(this.failedRuns, runId, { reply, keptId });
        }
        changed = true;
      }
    }
    if (changed) this.publishStreams();
  }

  // A reply whose run failed ends: what streamed stays, marked as cut off,
  // and its question says why, in its own conversation only.
  // A reply without a question of this page carries the reason itself.
  private fail(reply: Reply, runId: string, reason: string): void {
    this.removeReply(reply);
    const text = reply.text ?? '';
    const questionId = reply.questionId;
    let keptId: string | undefined;
    if (text.trim() !== '') keptId = this.fileReply(reply.sessionKey, text, 'interrupted', questionId ? undefined : reason);
    if (questionId !== undefined) this.updateMessage(questionId, { replyError: reason });
    else if (keptId === undefined) keptId = this.fileReply(reply.sessionKey, '', 'interrupted', reason);
    this.setReplyErrors({ ...this.errors, [reply.sessionKey]: reason });
    reply.text = null;
    if (runId !== '') this.remember(this.failedRuns, runId, { reply, keptId });
  }

  // A run that failed goes on: the gateway runs it again. The reply is
  // awaited once more, and what its failure left is taken back.
  private resume(runId: string): boolean {
    const failed = this.failedRuns.get(runId);
    if (failed === undefined) return false;
    this.failedRuns.delete(runId);
    const { reply, keptId } = failed;
    if (keptId !== undefined) this.setMessages(this.messageList.filter((m) => m.id !== keptId));
    if (reply.questionId !== undefined) this.updateMessage(reply.questionId, { replyError: undefined });
    if (this.errors[reply.sessionKey] !== undefined) {
      const { [reply.sessionKey]: _gone, ...rest } = this.errors;
      this.setReplyErrors(rest);
    }
    this.addReply(reply);
    this.bindRun(reply, runId);
    return true;
  }

  private setMessages(next: ChatMessage[]): void {
    this.messageList = next;
    this.listener.messages(next);
  }

  private updateMessage(id: string, change: Partial<ChatMessage>): void {
    this.setMessages(this.messageList.map((m) => (m.id === id ? { ...m, ...change } : m)));
  }

  private setReplyErrors(next: Record<string, string>): void {
    this.errors = next;
    this.listener.replyErrors(next);
  }

  // A conversation shows the first of its replies that has text, else a
  // typing indicator while any is awaited.
  private publishStreams(now = false): void {
    const next: Record<string, string> = {};
    for (const [key, list] of this.replies) {
      if (list.length > 0) next[key] = list.find((r) => r.text !== null)?.text ?? '';
    }
    this.listener.streams(next, now);
  }

  private addReply(reply: Reply): void {
    const list = this.replies.get(reply.sessionKey);
    if (list === undefined) this.replies.set(reply.sessionKey, [reply]);
    else if (!list.includes(reply)) list.push(reply);
    for (const runId of reply.runIds) this.bindRun(reply, runId);
  }

  private bindRun(reply: Reply, runId: string): void {
    if (!reply.runIds.includes(runId)) reply.runIds.push(runId);
    this.runReplies.set(runId, reply);
    this.remember(this.runSessions, runId, reply.sessionKey);
    if (reply.questionId !== undefined) this.remember(this.runQuestions, runId, reply.questionId);
  }

  // Unbinds the reply's runs; the reply stays awaited in its conversation.
  private releaseRuns(reply: Reply): void {
    for (const runId of reply.runIds) {
      if (this.runReplies.get(runId) === reply) this.runReplies.delete(runId);
    }
    reply.runIds = [];
  }

  private removeReply(reply: Reply): boolean {
    this.releaseRuns(reply);
    const list = this.replies.get(reply.sessionKey);
    const at = list?.indexOf(reply) ?? -1;
    if (list === undefined || at < 0) return false;
    list.splice(at, 1);
    if (list.length === 0) this.replies.delete(reply.sessionKey);
    return true;
  }

  private fileReply(sessionKey: string, content: string, ending?: ReplyEnding, replyError?: string): string {
    const message: ChatMessage = {
      id: makeId(),
      role: 'assistant',
      content,
      timestamp: Date.now(),
      sessionKey,
    };
    if (ending !== undefined) message.ending = ending;
    if (replyError !== undefined) message.replyError = replyError;
    this.setMessages([...this.messageList, message]);
    return message.id;
  }

  // A reply that ends without a final text keeps what streamed and says so.
  private endReply(reply: Reply, ending: ReplyEnding): string {
    const text = reply.text ?? '';
    return this.fileReply(reply.sessionKey, text.trim() === '' ? '' : text, ending);
  }

  // Keeps `value` under `key` among the RUNS_KEPT newest entries of `map`:
  // a page that stays open sends for days, and a run this old sends nothing more.
  private remember<V>(map: Map<string, V>, key: string, value: V): void {
    map.delete(key);
    map.set(key, value);
    if (map.size > this.runsKept) map.delete(map.keys().next().value as string);
  }
}
