import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import type { ChatMessage, ReplyEnding } from '../gateway/protocol';
import { LazyMarkdownContent } from './LazyMarkdownContent';

export interface MessageListProps {
  messages: ChatMessage[];
  streamContent: string | null;
}

const ENDING_NOTES: Record<ReplyEnding, string> = {
  interrupted: '回复已中断',
  noReply: '未收到回复',
};

// How far from the end a list still counts as read to the end, in pixels.
const AT_END = 4;

const MessageBubble = memo(function MessageBubble({ message }: { message: ChatMessage }) {
  if (message.role === 'user') {
    return (
      <div className="message-bubble message-user">
        <div className="message-text">{message.content}</div>
      </div>
    );
  }
  return (
    <div className="message-bubble message-assistant">
      {message.content !== '' && <LazyMarkdownContent content={message.content} />}
      {message.ending !== undefined && (
        <div className={`message-ending message-ending--${message.ending}`}>
          {ENDING_NOTES[message.ending]}
        </div>
      )}
    </div>
  );
});

// Deltas may come faster than the screen refreshes. A growing text is shown
// at most once per animation frame: the first one since the last frame at
// once, so that the coming frame paints it, and any newer one inside the next
// frame before it is painted. Waiting for a frame before rendering would
// often miss it and leave the delta to the frame after. The stream's start
// and end (no text, the empty text) are shown at once.
function useStreamFrames(value: string | null): string | null {
  const [shown, setShown] = useState(value);
  const latest = useRef(value);
  const frame = useRef(0);
  // A text was shown since the last animation frame.
  const showedThisFrame = useRef(false);
  const committed = useRef(shown);
  latest.current = value;
  const growing = !!shown && !!value;
  if (shown !== value && (!growing || !showedThisFrame.current)) setShown(value);
  useLayoutEffect(() => {
    committed.current = shown;
    if (frame.current) return;
    showedThisFrame.current = true;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      showedThisFrame.current = false;
      if (latest.current !== committed.current) flushSync(() => setShown(latest.current));
    });
  }, [shown]);
  // Effects may be mounted again (strict mode): a cancelled frame is none.
  useEffect(
    () => () => {
      cancelAnimationFrame(frame.current);
      frame.current = 0;
      showedThisFrame.current = false;
    },
    [],
  );
  return growing ? shown : value;
}

export function MessageList({ messages, streamContent }: MessageListProps) {
  const listRef = useRef<HTMLDivElement>(null);
  const stream = useStreamFrames(streamContent);
  // Follows the end only while the reader is at the end: who scrolled up to
  // read stays where they are. The jump is instant; a smooth scroll on every
  // delta would animate without pause. The list counts as at the end while
  // it is no higher than where it was put last, since the content may have
  // grown before the scroll is reported.
  const atEnd = useRef(true);
  const putAt = useRef(0);
  const onScroll = useCallback(() => {
    const list = listRef.current;
    if (!list) return;
    atEnd.current =
      list.scrollTop >= putAt.current - 1 || list.scrollHeight - list.scrollTop - list.clientHeight <= AT_END;
    // Once the reader has left the end, only the end itself brings them back.
    if (!atEnd.current) putAt.current = Infinity;
  }, []);
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list || !atEnd.current) return;
    list.scrollTop = list.scrollHeight;
    putAt.current = list.scrollTop;
  }, [messages, stream]);

  return (
    <div className="message-list" ref={listRef} onScroll={onScroll}>
      {messages.map((m) => (
        <MessageBubble key={m.id} message={m} />
      ))}
      {stream !== null && (
        <div className="message-bubble message-assistant">
          {stream === '' ? (
            <div className="typing-indicator">
              <span className="dot" />
              <span className="dot" />
              <span className="dot" />
            </div>
          ) : (
            <LazyMarkdownContent content={stream} streaming />
          )}
        </div>
      )}
      <div />
    </div>
  );
}
