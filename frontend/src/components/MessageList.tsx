import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import type { ChatMessage, ReplyEnding } from '../gateway/protocol';
import { LazyMarkdownContent } from './LazyMarkdownContent';
import { copyFlow } from '../lib/copyFlow';
import { onRevealFrame, useRevealFromEnd } from '../lib/reveal';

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

// The first child of `parent` that reaches below `top` (children are laid
// out one under the other), found in few looks however many there are.
function firstBelow(parent: Element, top: number): Element | null {
  const children = parent.children;
  let low = 0;
  let high = children.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (children[mid].getBoundingClientRect().bottom > top) high = mid;
    else low = mid + 1;
  }
  return low < children.length ? children[low] : null;
}

interface Held {
  element: Element;
  top: number;
}

// What the reader looks at: the elements at the top of the list's view, from
// the outermost to the innermost, each with its distance from the view's top.
function anchorsOf(list: HTMLElement): Held[] {
  const top = list.getBoundingClientRect().top;
  const anchors = [];
  for (let element = firstBelow(list, top); element !== null; element = firstBelow(element, top)) {
    anchors.push({ element, top: element.getBoundingClientRect().top - top });
  }
  return anchors;
}

// WebKit has no scroll anchoring: parts that come in above the view would
// carry what the reader looks at down with them. The innermost of the
// anchors still in the list is put back where it was, or where it was held
// before (`held`), since the list scrolls by whole pixels and what it rounds
// off would add up over many frames. Answers what it held.
function holdAnchors(list: HTMLElement, anchors: Held[], held: Held | null): Held | null {
  for (let i = anchors.length - 1; i >= 0; i--) {
    const { element } = anchors[i];
    if (!list.contains(element)) continue;
    const top = held?.element === element ? held.top : anchors[i].top;
    const moved = element.getBoundingClientRect().top - list.getBoundingClientRect().top - top;
    if (Math.abs(moved) >= 0.5) list.scrollTop += moved;
    return { element, top };
  }
  return null;
}

// Says under a question or reply that its reply failed, with the gateway's text.
function ReplyError({ text }: { text: string }) {
  return <div className="message-reply-error">{text === '' ? '回复失败' : `回复失败：${text}`}</div>;
}

interface UserBubbleProps {
  content: string;
  sendError?: string;
  replyError?: string;
}

const UserBubble = memo(function UserBubble({ content, sendError, replyError }: UserBubbleProps) {
  return (
    <div className="message-bubble message-user" dir="auto">
      <div className="message-text">{content}</div>
      {sendError !== undefined && <div className="message-send-error">未发送：{sendError}</div>}
      {replyError !== undefined && <ReplyError text={replyError} />}
    </div>
  );
});

interface AssistantBubbleProps {
  // Its key in the list, unique in the page: its footnotes' ids start with it.
  listKey: string;
  content: string;
  ending?: ReplyEnding;
  replyError?: string;
  streaming?: boolean;
}

function TypingDots({ after = false }: { after?: boolean }) {
  return (
    <div className={after ? 'typing-indicator typing-indicator--after' : 'typing-indicator'} aria-hidden={after || undefined}>
      <span className="dot" />
      <span className="dot" />
      <span className="dot" />
    </div>
  );
}

// The reply being streamed and a filed reply are the same component, so that
// the filed reply can take over the streamed bubble's elements.
const AssistantBubble = memo(function AssistantBubble({
  listKey,
  content,
  ending,
  replyError,
  streaming = false,
}: AssistantBubbleProps) {
  if (streaming && content === '') {
    return (
      <div className="message-bubble message-assistant">
        <TypingDots />
      </div>
    );
  }
  return (
    <div className="message-bubble message-assistant">
      {content !== '' && <LazyMarkdownContent content={content} streaming={streaming || undefined} idPrefix={`${listKey}-`} />}
      {/* A reply still under way says so after its text, until its run ends. */}
      {streaming && <TypingDots after />}
      {ending !== undefined && <div className={`message-ending message-ending--${ending}`}>{ENDING_NOTES[ending]}</div>}
      {replyError !== undefined && <ReplyError text={replyError} />}
    </div>
  );
});

// The reply filed as its stream ends takes over the stream bubble's key, so
// React keeps its elements: laid out anew, a long reply would cost WebKit
// seconds (2.5 s for 1 MB). A filed reply is the one assistant message that
// came at the end of the list in the render where the stream went away.
function useBubbleKeys(messages: ChatMessage[], stream: string | null) {
  const keys = useRef(new Map<string, string>());
  const streams = useRef(0);
  const last = useRef({ stream, count: messages.length });
  const filed = messages[messages.length - 1];
  if (
    last.current.stream !== null &&
    stream === null &&
    messages.length === last.current.count + 1 &&
    filed.role === 'assistant' &&
    !keys.current.has(filed.id)
  ) {
    keys.current.set(filed.id, `stream-${streams.current}`);
    streams.current += 1;
  }
  useLayoutEffect(() => {
    last.current = { stream, count: messages.length };
  });
  return {
    keyOf: (id: string) => keys.current.get(id) ?? id,
    streamKey: `stream-${streams.current}`,
  };
}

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
  const { keyOf, streamKey } = useBubbleKeys(messages, stream);
  // Follows the end only while the reader is at the end: who scrolled up to
  // read stays where they are. The jump is instant; a smooth scroll on every
  // delta would animate without pause. The list counts as at the end while
  // it is no higher than where it was put last, since the content may have
  // grown before the scroll is reported.
  const atEnd = useRef(true);
  const putAt = useRef(0);
  // What the list holds in place while parts come in above it, and where it
  // scrolled itself to for that: a scroll to anywhere else is the reader's.
  const held = useRef<{ at: Held | null; scrollTop: number }>({ at: null, scrollTop: -1 });
  const onScroll = useCallback(() => {
    const list = listRef.current;
    if (!list) return;
    if (list.scrollTop !== held.current.scrollTop) held.current.at = null;
    atEnd.current =
      list.scrollTop >= putAt.current - 1 || list.scrollHeight - list.scrollTop - list.clientHeight <= AT_END;
    // Once the reader has left the end, only the end itself brings them back.
    if (!atEnd.current) putAt.current = Infinity;
  }, []);
  const followEnd = useCallback(() => {
    const list = listRef.current;
    if (!list || !atEnd.current) return;
    list.scrollTop = list.scrollHeight;
    putAt.current = list.scrollTop;
  }, []);
  // The user's own send brings them back to the end, to their question and
  // the answer that comes under it.
  const lastId = useRef(messages[messages.length - 1]?.id);
  useLayoutEffect(() => {
    const last = messages[messages.length - 1];
    if (last && last.id !== lastId.current && last.role === 'user') atEnd.current = true;
    lastId.current = last?.id;
    followEnd();
  }, [messages, stream, followEnd]);
  // Long replies come in a part at a time, from their end, a growing reply's
  // newer tree in place of its text, and a long paragraph's lines are joined
  // (lib/flow.ts): the list stays at its end while what is above changes, and
  // a reader who scrolled up keeps what they read where it was.
  useEffect(
    () =>
      onRevealFrame(() => {
        const list = listRef.current;
        const anchors = list && !atEnd.current ? anchorsOf(list) : [];
        return () => {
          if (atEnd.current) followEnd();
          else if (list) held.current = { at: holdAnchors(list, anchors, held.current.at), scrollTop: list.scrollTop };
        };
      }),
    [followEnd],
  );
  // A conversation opens at its end; the messages above it come after.
  const sizes = useMemo(() => messages.map((m) => m.content.length), [messages]);
  const first = useRevealFromEnd(sizes);

  return (
    <div className="message-list" ref={listRef} onScroll={onScroll} onCopy={(e) => copyFlow(e.nativeEvent)}>
      {[
        ...messages.slice(first).map((m) =>
          m.role === 'user' ? (
            <UserBubble key={keyOf(m.id)} content={m.content} sendError={m.sendError} replyError={m.replyError} />
          ) : (
            <AssistantBubble
              key={keyOf(m.id)}
              listKey={keyOf(m.id)}
              content={m.content}
              ending={m.ending}
              replyError={m.replyError}
            />
          ),
        ),
        stream !== null && <AssistantBubble key={streamKey} listKey={streamKey} content={stream} streaming />,
      ]}
    </div>
  );
}
