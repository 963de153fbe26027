import { useEffect, useRef, useState, type ReactNode } from 'react';
import { appVersion, invokeCommand } from '../lib/shell';
import { unreadableSettingsKeptAt } from '../lib/keptSettings';
import { DeepSeekIcon, OpenAIIcon } from './icons';
import logo1x from '../assets/mossgrove-logo.png';
import logo2x from '../assets/mossgrove-logo@2x.png';

export const DEEPSEEK_BASE_URL = 'https://api.deepseek.com/v1';

type ProviderValue = 'openai' | 'deepseek' | 'custom';

interface ProviderEntry {
  value: ProviderValue;
  label: string;
  icon: ReactNode;
  selectable: boolean;
}

export const PROVIDERS: readonly ProviderEntry[] = [
  { value: 'openai', label: 'OpenAI', icon: <OpenAIIcon />, selectable: false },
  { value: 'deepseek', label: 'DeepSeek', icon: <DeepSeekIcon />, selectable: true },
  { value: 'custom', label: 'Custom', icon: '⚙️', selectable: false },
];

export const DEEPSEEK_MODELS = [
  { id: 'deepseek-chat', name: 'DeepSeek Chat' },
  { id: 'deepseek-reasoner', name: 'DeepSeek Reasoner' },
] as const;

/** The provider as `get_config` gives it. */
export interface StoredProvider {
  provider_type?: string;
  model?: string;
  base_url?: string;
  api_type?: string;
}

/** The same form over the chat, to change the provider of a finished setup. */
export interface ProviderChange {
  /** The stored provider: its model, base URL and API format are tested and kept. */
  current: StoredProvider | null;
  /** Closes the form without a change ("取消", Escape). */
  onCancel: () => void;
}

export interface SetupWizardProps {
  onComplete: () => void;
  change?: ProviderChange;
}

export function SetupWizard({ onComplete, change }: SetupWizardProps) {
  const [enabled, setEnabled] = useState<Record<ProviderValue, boolean>>({
    openai: false,
    deepseek: true,
    custom: false,
  });
  const [apiKey, setApiKey] = useState('');
  const [testing, setTesting] = useState(false);
  const [verified, setVerified] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState('');
  const [keptAt, setKeptAt] = useState<string | null>(null);
  // Bumped on every edit of the key, so that a test answer for an older key
  // is not taken as a verdict on the new one.
  const keyEpoch = useRef(0);
  const actionsRef = useRef<HTMLDivElement>(null);
  // The key is never shown: only the rest of the stored provider fills the form.
  const provider = {
    provider_type: change?.current?.provider_type || 'deepseek',
    model: change?.current?.model || 'deepseek-chat,deepseek-reasoner',
    base_url: change?.current?.base_url || DEEPSEEK_BASE_URL,
    api_type: change?.current?.api_type || 'openai-compatible',
  };
  const onCancel = change?.onCancel;
  const models = provider.model
    .split(',')
    .map((id) => id.trim())
    .filter((id) => id !== '')
    .map((id) => DEEPSEEK_MODELS.find((m) => m.id === id) ?? { id, name: id });

  useEffect(() => {
    if (!onCancel) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onCancel();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onCancel]);

  useEffect(() => {
    appVersion().then(
      (v) => setVersion(typeof v === 'string' ? v : ''),
      () => {},
    );
    // Only a first setup says it: a change of provider comes after settings that were read.
    if (!change) unreadableSettingsKeptAt().then(setKeptAt, () => {});
  }, []);

  // The finish button comes below the model list: on a small window that is
  // below the panel's fold, so it is brought into view when it appears, and
  // again when a failed finish's message above pushes it down.
  useEffect(() => {
    if (verified) actionsRef.current?.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  }, [verified, error]);

  const resetVerification = () => {
    setVerified(false);
    setError(null);
  };

  const onKeyChange = (value: string) => {
    keyEpoch.current += 1;
    setApiKey(value);
    resetVerification();
  };

  const toggleDeepSeek = () => {
    setEnabled((prev) => ({ ...prev, deepseek: !prev.deepseek }));
    resetVerification();
  };

  const onToggleDeepSeek = (e: React.MouseEvent) => {
    e.stopPropagation();
    toggleDeepSeek();
  };

  // A switch is operated from the keyboard as a button is, with Space or Enter.
  const onToggleKey = (e: React.KeyboardEvent) => {
    if (e.key !== ' ' && e.key !== 'Enter') return;
    e.preventDefault();
    e.stopPropagation();
    if (!e.repeat) toggleDeepSeek();
  };

  const runTest = async () => {
    if (testing) return;
    const epoch = keyEpoch.current;
    setTesting(true);
    setError(null);
    setVerified(false);
    try {
      const ok = await invokeCommand<boolean>('verify_api_key', {
        provider: 'custom',
        apiKey: apiKey.trim(),
        baseUrl: provider.base_url,
        apiType: provider.api_type,
        modelId: models[0]?.id ?? 'deepseek-chat',
      });
      if (epoch === keyEpoch.current) {
        if (ok === true) setVerified(true);
        else setError('API Key 无效');
      }
    } catch (e) {
      if (epoch === keyEpoch.current) {
        const message = e instanceof Error ? e.message : String(e);
        setError(message.includes('网络') ? '网络连接失败' : message);
      }
    } finally {
      setTesting(false);
    }
  };

  const runFinish = async () => {
    setSaving(true);
    setError(null);
    try {
      await invokeCommand('save_provider_config', {
        config: {
          provider_type: provider.provider_type,
          api_key: apiKey.trim(),
          model: provider.model,
          base_url: provider.base_url,
          api_type: provider.api_type,
        },
      });
      if (change) {
        // The gateway reads its configuration when it starts: restarted in
        // the background, the chat shows it reconnect.
        invokeCommand('restart_gateway').catch(() => {});
      } else {
        await invokeCommand('complete_setup');
      }
      onComplete();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setSaving(false);
    }
  };

  // While a test runs the button only says so: disabled, it would drop the
  // focus to the page's body.
  const canTest = apiKey.trim() !== '';

  return (
    <div
      className={change ? 'setup-wizard setup-wizard--over' : 'setup-wizard'}
      role={change ? 'dialog' : undefined}
      aria-modal={change ? true : undefined}
      aria-label={change ? '设置' : undefined}
    >
      <div className="setup-card setup-card--wide">
        <div className="setup-providers">
          <h2>设置模型提供商</h2>
          <p className="subtitle">选择 AI Provider</p>
          <div className="provider-list">
            {PROVIDERS.map((p) => {
              const on = enabled[p.value];
              const classes = ['provider-item'];
              if (p.value === 'deepseek') classes.push('provider-item--active');
              if (!p.selectable) classes.push('provider-item--disabled');
              return (
                <button
                  key={p.value}
                  type="button"
                  className={classes.join(' ')}
                  disabled={!p.selectable}
                  aria-disabled={!p.selectable ? true : undefined}
                  onClick={p.selectable ? resetVerification : undefined}
                >
                  <span className="provider-icon">{p.icon}</span>
                  <span className="provider-name">{p.label}</span>
                  <span
                    className={on ? 'provider-toggle provider-toggle--on' : 'provider-toggle'}
                    role="switch"
                    aria-checked={on}
                    aria-label={p.label}
                    tabIndex={p.selectable ? 0 : undefined}
                    onClick={p.selectable ? onToggleDeepSeek : undefined}
                    onKeyDown={p.selectable ? onToggleKey : undefined}
                  >
                    <span className="provider-toggle-knob" />
                  </span>
                </button>
              );
            })}
          </div>
        </div>

        <div className="setup-config">
          <div className="config-header">
            <h3>
              <DeepSeekIcon /> DeepSeek 提供商设置
            </h3>
            {enabled.deepseek && (
              <span className="config-badge config-badge--enabled">已开启</span>
            )}
            {verified && <span className="config-badge">已连接</span>}
          </div>

          {keptAt !== null && <div className="setup-notice" role="status">之前的设置无法读取，原文件已保留为 {keptAt}</div>}

          <div className="setup-field">
            <label htmlFor="api-key-input">API Key</label>
            <input
              id="api-key-input"
              type="password"
              value={apiKey}
              placeholder="sk-..."
              // The key is the one field a user fills in: typing starts there.
              autoFocus
              autoComplete="off"
              spellCheck={false}
              onChange={(e) => onKeyChange(e.target.value)}
            />
          </div>

          <div className="setup-field">
            <label htmlFor="base-url-input">Base URL</label>
            <input
              id="base-url-input"
              type="text"
              className="field-readonly"
              value={provider.base_url}
              readOnly
            />
          </div>

          <div className="setup-field">
            <label>API 格式</label>
            <div className="radio-group">
              <label className="radio-label">
                <input type="radio" name="api-format" value="anthropic" disabled />
                <span>Anthropic 兼容</span>
              </label>
              <label className="radio-label">
                <input type="radio" name="api-format" value="openai" checked readOnly />
                <span>OpenAI 兼容</span>
              </label>
            </div>
            <p className="field-hint">请选择 API 协议兼容格式：Anthropic 兼容或 OpenAI 兼容</p>
          </div>

          <button
            type="button"
            className="btn-test"
            disabled={!canTest}
            aria-disabled={testing || undefined}
            onClick={runTest}
          >
            {testing ? '测试中…' : '📡 测试连接'}
          </button>

          {error !== null && error !== '' && <div className="setup-error">{error}</div>}
          {verified && <div className="setup-success">连接成功 ✓</div>}

          <div className="model-list-section">
            <div className="model-list-header">
              <span>可用模型列表</span>
            </div>
            {models.map((m) => (
              <div key={m.id} className="model-item">
                <span className={verified ? 'model-dot model-dot--active' : 'model-dot'} />
                <span className="model-name">{m.name}</span>
                <span className="model-id">{m.id}</span>
              </div>
            ))}
          </div>

          {(verified || onCancel) && (
            <div className="setup-actions" ref={actionsRef}>
              {onCancel && (
                <button type="button" className="btn-cancel" onClick={onCancel}>
                  取消
                </button>
              )}
              {/* Saved only once the key has passed the test. */}
              {verified && (
                <button type="button" className="btn-complete" disabled={saving} onClick={runFinish}>
                  {saving ? '保存中…' : change ? '保存' : '完成设置'}
                </button>
              )}
            </div>
          )}
        </div>

        {version !== '' && (
          <div className="setup-version">
            <img
              className="setup-version-logo"
              src={logo1x}
              srcSet={`${logo1x} 1x, ${logo2x} 2x`}
              alt="Mossgrove"
              height={80}
              draggable={false}
            />
            v{version}
          </div>
        )}
      </div>
    </div>
  );
}
