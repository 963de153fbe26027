import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useGateway } from '../hooks/useGateway';
import { newSessionKey, sessionTitle, type ChatSession } from '../lib/sessions';
import { SessionSidebar } from './SessionSidebar';
import { StatusBar } from './StatusBar';
import { MessageList } from './MessageList';
import { MessageInput } from './MessageInput';
import { LinkNotice } from './LinkNotice';
import { ProviderSettings } from './ProviderSettings';
import { invokeCommand } from '../lib/shell';

// A reply refused for its key: the provider's 401 or 403, as the gateway words it.
const KEY_REFUSED = /(?:^\s*|\bHTTP\s*)(?:401|403)\b/i;

/** A gateway that could not start, with its own reason, and a way to try again. */
function GatewayFailure({ reason }: { reason: string }) {
  const [retrying, setRetrying] = useState(false);
  const retry = () => {
    setRetrying(true);
    // The state events bring the outcome: a connection, or the new reason.
    invokeCommand('restart_gateway')
      .catch(() => {})
      .finally(() => setRetrying(false));
  };
  return (
    <div className="gateway-failure" role="alert">
      <span className="gateway-failure-text">
        网关未能启动：<span className="gateway-failure-reason">{reason}</span>
      </span>
      <button type="button" className="gateway-failure-retry" disabled={retrying} onClick={retry}>
        重试
      </button>
    </div>
  );
}

export function ChatView() {
  const {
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
  } = useGateway();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const openSettings = useCallback(() => setSettingsOpen(true), []);
  const closeSettings = useCallback(() => setSettingsOpen(false), []);
  const mainRef = useRef<HTMLElement>(null);
  const settingsWereOpen = useRef(false);
  // Once the form has closed, the user goes on typing where they were writing.
  useEffect(() => {
    if (settingsWereOpen.current && !settingsOpen) mainRef.current?.querySelector('textarea')?.focus();
    settingsWereOpen.current = settingsOpen;
  }, [settingsOpen]);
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
        onOpenSettings={openSettings}
      />
      <main className="chat-main" ref={mainRef}>
        <StatusBar connected={connected} gatewayState={gatewayState} reconnecting={connecting} />
        {gatewayState === 'Stopped' && startError !== null && <GatewayFailure reason={startError} />}
        {/* A reply's error shows over its own conversation only. */}
        {banner !== '' && (
          <div className="chat-error-bar">
            <div className="chat-error" role="alert">
              {banner}
            </div>
            {/* A refused key is changed from here; the banner itself holds the error alone. */}
            {KEY_REFUSED.test(banner) && (
              <button type="button" className="chat-error-action" onClick={openSettings}>
                更换 API Key
              </button>
            )}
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
      {settingsOpen && <ProviderSettings onClose={closeSettings} />}
    </div>
  );
}
