import type { GatewayState } from '../hooks/useGateway';

export interface StatusBarProps {
  connected: boolean;
  gatewayState?: GatewayState | null;
}

const KINDS = {
  connected: '已连接',
  disconnected: '已断开',
  connecting: '连接中…',
} as const;

export function StatusBar({ connected, gatewayState }: StatusBarProps) {
  const kind: keyof typeof KINDS = connected
    ? 'connected'
    : gatewayState === 'Starting' || gatewayState === 'Stopping'
      ? 'connecting'
      : 'disconnected';
  return (
    <div className="status-bar" role="status" aria-live="polite">
      <span className={`status-dot status-dot--${kind}`} aria-hidden="true" />
      <span>{KINDS[kind]}</span>
    </div>
  );
}
