import { memo, useEffect, useRef } from 'react';
import type { ChatMessage } from '../hooks/useGateway';
import { MarkdownContent } from './MarkdownContent';

export interface MessageListProps {
  messages: ChatMessage[];
  streamContent: string | null;
}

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
      <MarkdownContent content={message.content} />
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
