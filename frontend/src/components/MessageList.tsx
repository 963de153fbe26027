import { memo, useEffect, useRef } from 'react';
import type { ChatMessage, ReplyEnding } from '../gateway/protocol';
import { MarkdownContent } from './MarkdownContent';

export interface MessageListProps {
  messages: ChatMessage[];
  streamContent: string | null;
}

const ENDING_NOTES: Record<ReplyEnding, string> = {
  interrupted: '回复已中断',
  noReply: '未收到回复',
};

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
      {message.content !== '' && <MarkdownContent content={message.content} />}
      {message.ending !== undefined && (
        <div className={`message-ending message-ending--${message.ending}`}>
          {ENDING_NOTES[message.ending]}
        </div>
      )}
    </div>
  );
});

export function MessageList({ messages, streamContent }: MessageListProps) {
  const endRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const end = endRef.current;
    if (end && typeof end.scrollIntoView === 'function') {
      end.scrollIntoView({ behavior: 'smooth' });
    }
  }, [messages, streamContent]);

  return (
    <div className="message-list">
      {messages.map((m) => (
        <MessageBubble key={m.id} message={m} />
      ))}
      {streamContent !== null && (
        <div className="message-bubble message-assistant">
          {streamContent === '' ? (
            <div className="typing-indicator">
              <span className="dot" />
              <span className="dot" />
              <span className="dot" />
            </div>
          ) : (
            <MarkdownContent content={streamContent} />
          )}
        </div>
      )}
      <div ref={endRef} />
    </div>
  );
}
