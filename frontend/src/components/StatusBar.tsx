import type { GatewayState } from '../gateway/protocol';

export interface StatusBarProps {
  connected: boolean;
  gatewayState?: GatewayState | null;
  /** The page is still trying to reach the gateway (it has not given up). */
  reconnecting?: boolean;
}

const KINDS = {
  connected: '已连接',
  disconnected: '已断开',
  connecting: '连接中…',
} as const;

export function StatusBar({ connected, gatewayState, reconnecting = false }: StatusBarProps) {
  const kind: keyof typeof KINDS = connected
    ? 'connected'
    : gatewayState === 'Starting' ||
        gatewayState === 'Stopping' ||
        (gatewayState === 'Running' && reconnecting)
      ? 'connecting'
      : 'disconnected';
  return (
    <div className="status-bar" role="status" aria-live="polite">
      <span className={`status-dot status-dot--${kind}`} aria-hidden="true" />
      <span>{KINDS[kind]}</span>
    </div>
  );
}
