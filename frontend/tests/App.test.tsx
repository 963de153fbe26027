import { StrictMode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { App } from '../src/App';
import { deferred, installShell, removeShell, type Handler } from './support/fakeShell';

afterEach(() => {
  cleanup();
  removeShell();
});

const stoppedGateway: Record<string, Handler> = {
  get_gateway_info: () => ({ port: 1, token: 't', state: 'Stopped' }),
};

function renderApp() {
  return render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

describe('App', () => {
  it('shows the loading view until the setup question is answered, and asks once', async () => {
    const answer = deferred<boolean>();
    const shell = installShell({ is_setup_complete: () => answer.promise, ...stoppedGateway });
    const { container } = renderApp();
    const loading = container.querySelector('.app.app-loading');
    expect(loading?.querySelector('p')?.textContent).toBe('加载中…');
    answer.resolve(true);
    await screen.findByRole('status');
    expect(container.querySelector('.chat-view')).not.toBeNull();
    expect(shell.callsOf('is_setup_complete')).toEqual([{}]);
  });

  it.each([
    ['false', () => false],
    ['a failure, silently', () => { throw 'failed to read settings'; }],
  ])('shows the wizard for %s', async (_name, answer) => {
    installShell({ is_setup_complete: answer, ...stoppedGateway });
    const { container } = renderApp();
    await screen.findByText('设置模型提供商');
    expect(container.querySelector('.setup-error')).toBeNull();
    expect(container.querySelector('.chat-view')).toBeNull();
  });

  it('moves to the chat view after the wizard completes without asking again', async () => {
    const shell = installShell({
      is_setup_complete: () => false,
      verify_api_key: () => true,
      save_provider_config: () => null,
      complete_setup: () => null,
      ...stoppedGateway,
    });
    const user = userEvent.setup();
    const { container } = renderApp();
    await user.type(await screen.findByLabelText('API Key'), 'sk-1');
    await user.click(screen.getByRole('button', { name: '📡 测试连接' }));
    await user.click(await screen.findByRole('button', { name: '完成设置' }));
    await waitFor(() => expect(container.querySelector('.chat-view')).not.toBeNull());
    expect(container.querySelector('.setup-wizard')).toBeNull();
    expect(shell.callsOf('is_setup_complete')).toHaveLength(1);
    expect(screen.getByRole('status').textContent).toBe('已断开');
  });
});
