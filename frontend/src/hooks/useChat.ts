// The chat over the gateway connection as React state: the bookkeeping is
// `ChatReplies`; this hook holds what it reports.
import { useState } from 'react';
import { flushSync } from 'react-dom';
import { ChatReplies, type RequestSender, type Streams } from '../gateway/replies';
import type { ChatMessage } from '../gateway/protocol';

export type { RequestSender } from '../gateway/replies';

export interface UseChatResult {
  sendMessage: (text: string, sessionKey: string) => void;
  /** Stops the reply in progress of a conversation. */
  stopReply: (sessionKey: string) => void;
  messages: ChatMessage[];
  /** The reply in progress of each conversation: '' while awaited, else its text so far. */
  streams: Streams;
  /** The last reply error of each conversation, until the next send into it. */
  replyErrors: Readonly<Record<string, string>>;
  /** The chat, for the connection's events: stable for the life of the hook. */
  chat: ChatReplies;
}

/** `request` and `setError` must stay the same for the life of the hook. */
export function useChat(request: RequestSender, setError: (error: string | null) => void): UseChatResult {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [streams, setStreams] = useState<Streams>({});
  const [replyErrors, setReplyErrors] = useState<Readonly<Record<string, string>>>({});
  const [chat] = useState(
    () =>
      new ChatReplies(request, {
        messages: setMessages,
        streams: (next, now) => {
          // A delta is rendered in the message's own task: a render left to
          // React's scheduler waits for a task of its own and often misses
          // the coming frame.
          if (now) flushSync(() => setStreams(next));
          else setStreams(next);
        },
        replyErrors: setReplyErrors,
        error: setError,
      }),
  );
  const [sendMessage] = useState(() => (text: string, sessionKey: string) => chat.send(text, sessionKey));
  const [stopReply] = useState(() => (sessionKey: string) => chat.stop(sessionKey));
  return { sendMessage, stopReply, messages, streams, replyErrors, chat };
}
