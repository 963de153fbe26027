import { useCallback, useMemo, useRef, useState } from 'react';
import { useGateway } from '../hooks/useGateway';
import { newSessionKey, sessionTitle, type ChatSession } from '../lib/sessions';
import { SessionSidebar } from './SessionSidebar';
import { StatusBar } from './StatusBar';
import { MessageList } from './MessageList';
import { MessageInput } from './MessageInput';
import { LinkNotice } from './LinkNotice';

export function ChatView() {
  const { connected, connecting, error, gatewayState, sendMessage, stopReply, messages, streams, replyErrors } =
    useGateway();
  const [sessions, setSessions] = useState<ChatSession[]>([]);
  const [activeKey, setActiveKey] = useState<string>(() => newSessionKey());
  // What was typed and not sent, per conversation, for the life of the page.
  const drafts = useRef(new Map<string, string>());
  const onDraftChange = useCallback((text: string) => drafts.current.set(activeKey, text), [activeKey]);

  const visibleMessages = useMemo(
    () => messages.filter((m) => m.sessionKey === activeKey),
    [messages, activeKey],
  );

  const onSend = useCallback(
    (text: string) => {
      sendMessage(text, activeKey);
      const now = Date.now();
      setSessions((prev) =>
        prev.some((s) => s.key === activeKey)
          ? prev.map((s) => (s.key === activeKey ? { ...s, lastMessageAt: now } : s))
          : [...prev, { key: activeKey, title: sessionTitle(text), lastMessageAt: now }],
      );
    },
    [sendMessage, activeKey],
  );

  const onNewSession = useCallback(() => setActiveKey(newSessionKey()), []);
  const onStop = useCallback(() => stopReply(activeKey), [stopReply, activeKey]);
  const stream = streams[activeKey] ?? null;
  const banner = error || replyErrors[activeKey] || '';

  return (
    <div className="chat-view">
      <SessionSidebar
        sessions={sessions}
        activeSessionKey={activeKey}
        onSelectSession={setActiveKey}
        onNewSession={onNewSession}
      />
      <main className="chat-main">
        <StatusBar connected={connected} gatewayState={gatewayState} reconnecting={connecting} />
        {/* A reply's error shows over its own conversation only. */}
        {banner !== '' && (
          <div className="chat-error" role="alert">
            {banner}
          </div>
        )}
        {/* A conversation opens at its end, as a new list. */}
        <MessageList key={activeKey} messages={visibleMessages} streamContent={stream} />
        <LinkNotice />
        {/* Each conversation has its own box, holding its own draft. */}
        <MessageInput
          key={`input-${activeKey}`}
          draft={drafts.current.get(activeKey)}
          onDraftChange={onDraftChange}
          onSend={onSend}
          onStop={stream !== null ? onStop : undefined}
          disabled={!connected}
        />
      </main>
    </div>
  );
}
