import { useLayoutEffect, useMemo, useRef } from 'react';
import type { ChatSession } from '../lib/sessions';
import { formatRelativeTime } from '../lib/time';
import { GearIcon } from './icons';

export interface SessionSidebarProps {
  sessions: ChatSession[];
  activeSessionKey: string;
  onSelectSession: (key: string) => void;
  onNewSession: () => void;
  /** Opens the provider settings over the chat. */
  onOpenSettings?: () => void;
}

export function SessionSidebar({
  sessions,
  activeSessionKey,
  onSelectSession,
  onNewSession,
  onOpenSettings,
}: SessionSidebarProps) {
  // Array.prototype.sort is stable, so equal times keep their creation order.
  const sorted = useMemo(
    () => [...sessions].sort((a, b) => b.lastMessageAt - a.lastMessageAt),
    [sessions],
  );

  // The open conversation's entry stays in sight when it changes or moves
  // (a first send adds it at the top while the list may be scrolled down).
  const listRef = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    const list = listRef.current;
    const entry = list?.querySelector<HTMLElement>('.sidebar-item--active');
    if (!list || !entry) return;
    const top = entry.getBoundingClientRect().top - list.getBoundingClientRect().top - list.clientTop;
    if (top < 0) list.scrollTop += top;
    else if (top + entry.offsetHeight > list.clientHeight) list.scrollTop += top + entry.offsetHeight - list.clientHeight;
  }, [activeSessionKey, sorted]);

  return (
    <aside className="sidebar" aria-label="会话侧边栏">
      <div className="sidebar-header">
        <button type="button" className="sidebar-new-btn" onClick={onNewSession}>
          + 新建会话
        </button>
      </div>
      <nav className="sidebar-list" aria-label="会话列表" ref={listRef}>
        {sorted.length === 0 ? (
          <p className="sidebar-empty">暂无会话</p>
        ) : (
          sorted.map((s) => {
            const active = s.key === activeSessionKey;
            return (
              <button
                key={s.key}
                type="button"
                className={active ? 'sidebar-item sidebar-item--active' : 'sidebar-item'}
                aria-current={active ? 'true' : undefined}
                onClick={() => onSelectSession(s.key)}
              >
                <span className="sidebar-item-title" dir="auto">
                  {s.title}
                </span>
                <span className="sidebar-item-time">{formatRelativeTime(s.lastMessageAt)}</span>
              </button>
            );
          })
        )}
      </nav>
      {onOpenSettings && (
        <div className="sidebar-footer">
          <button type="button" className="sidebar-settings-btn" aria-label="设置" onClick={onOpenSettings}>
            <GearIcon />
            设置
          </button>
        </div>
      )}
    </aside>
  );
}
