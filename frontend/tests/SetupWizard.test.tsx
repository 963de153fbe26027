import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { SetupWizard, DEEPSEEK_BASE_URL } from '../src/components/SetupWizard';
import { deferred, installShell, removeShell, type Handler } from './support/fakeShell';

afterEach(() => {
  cleanup();
  removeShell();
});

function setup(handlers: Record<string, Handler> = {}, version?: () => Promise<string>) {
  const shell = installShell(
    {
      verify_api_key: () => true,
      save_provider_config: () => null,
      complete_setup: () => null,
      ...handlers,
    },
    { version },
  );
  const onComplete = vi.fn();
  const user = userEvent.setup();
  const view = render(<SetupWizard onComplete={onComplete} />);
  const keyInput = () => screen.getByLabelText('API Key') as HTMLInputElement;
  const testButton = () => view.container.querySelector('.btn-test') as HTMLButtonElement;
  return { shell, onComplete, user, view, keyInput, testButton };
}

describe('SetupWizard', () => {
  it('first shows DeepSeek active and on, the others dimmed and inert, and no test or finish', async () => {
    const { view, testButton, user, shell } = setup();
    const items = [...view.container.querySelectorAll('.provider-item')] as HTMLButtonElement[];
    expect(items.map((b) => b.querySelector('.provider-name')!.textContent)).toEqual(['OpenAI', 'DeepSeek', 'Custom']);
    expect(items.map((b) => b.className)).toEqual([
      'provider-item provider-item--disabled',
      'provider-item provider-item--active',
      'provider-item provider-item--disabled',
    ]);
    expect(items.map((b) => b.disabled)).toEqual([true, false, true]);
    expect(items[0].getAttribute('aria-disabled')).toBe('true');
    expect(
      [...view.container.querySelectorAll('[role="switch"]')].map((s) => s.getAttribute('aria-checked')),
    ).toEqual(['false', 'true', 'false']);
    expect(items[2].querySelector('.provider-icon')!.textContent).toBe('⚙️');

    await user.click(items[0].querySelector('[role="switch"]')!);
    expect(items[0].querySelector('[role="switch"]')!.getAttribute('aria-checked')).toBe('false');

    expect(screen.getByText('已开启')).toHaveClass('config-badge', 'config-badge--enabled');
    expect(screen.queryByText('已连接')).toBeNull();
    expect(testButton()).toBeDisabled();
    expect(testButton().textContent).toBe('📡 测试连接');
    expect(view.container.querySelector('.btn-complete')).toBeNull();
    expect([...view.container.querySelectorAll('.model-dot')].map((d) => d.className)).toEqual([
      'model-dot',
      'model-dot',
    ]);
    expect((screen.getByLabelText('Base URL') as HTMLInputElement).value).toBe(DEEPSEEK_BASE_URL);
    expect(DEEPSEEK_BASE_URL).toMatch(/^https:\/\/[^/]+\/v1$/);
    expect((view.container.querySelector('input[value="anthropic"]') as HTMLInputElement).disabled).toBe(true);
    expect((view.container.querySelector('input[value="openai"]') as HTMLInputElement).checked).toBe(true);
    // Only the question whether earlier settings were kept aside.
    expect(shell.calls.map((c) => c.command)).toEqual(['get_config']);
    expect(view.container.querySelector('.setup-notice')).toBeNull();
  });

  it('says in one line that earlier settings could not be read and where they were kept', async () => {
    const kept = '/home/u/.mossgrove/config.rejected-1765000000000.json';
    const { view } = setup({
      get_config: () => ({ provider: null, gateway: { port: null, auth: { token: 't' } }, setupCompletedAt: null, unreadableConfigKeptAt: kept }),
    });
    const notice = await screen.findByRole('status');
    expect(notice).toHaveClass('setup-notice');
    expect(notice.textContent).toBe(`之前的设置无法读取，原文件已保留为 ${kept}`);
    expect(view.container.querySelectorAll('.setup-notice')).toHaveLength(1);
  });

  it('shows no notice when the settings were read', async () => {
    const { view, shell } = setup({
      get_config: () => ({ provider: null, gateway: { port: null, auth: { token: 't' } }, setupCompletedAt: null }),
    });
    await waitFor(() => expect(shell.callsOf('get_config')).toHaveLength(1));
    await act(async () => {});
    expect(view.container.querySelector('.setup-notice')).toBeNull();
  });

  it('puts the focus in the key field on first show, so typing needs no click', async () => {
    const { user, keyInput, testButton } = setup();
    expect(document.activeElement).toBe(keyInput());
    await user.keyboard('sk-typed');
    expect(keyInput().value).toBe('sk-typed');
    expect(testButton()).toBeEnabled();
  });

  it('keeps the test button disabled for a key of blanks', async () => {
    const { user, keyInput, testButton } = setup();
    await user.type(keyInput(), '   ');
    expect(testButton()).toBeDisabled();
    await user.type(keyInput(), 'k');
    expect(testButton()).toBeEnabled();
  });

  it('sends the trimmed key to both commands and completes', async () => {
    const { user, keyInput, testButton, shell, onComplete, view } = setup();
    await user.type(keyInput(), '  sk-abc123  ');
    await user.click(testButton());
    await screen.findByText('连接成功 ✓');
    expect(screen.getByText('已连接')).toHaveClass('config-badge');
    expect([...view.container.querySelectorAll('.model-dot--active')]).toHaveLength(2);
    expect(shell.callsOf('verify_api_key')).toEqual([
      {
        provider: 'custom',
        apiKey: 'sk-abc123',
        baseUrl: DEEPSEEK_BASE_URL,
        apiType: 'openai-compatible',
        modelId: 'deepseek-chat',
      },
    ]);
    expect(Object.keys(shell.callsOf('verify_api_key')[0])).toEqual([
      'provider',
      'apiKey',
      'baseUrl',
      'apiType',
      'modelId',
    ]);

    await user.click(screen.getByRole('button', { name: '完成设置' }));
    await waitFor(() => expect(onComplete).toHaveBeenCalledTimes(1));
    const config = shell.callsOf('save_provider_config')[0].config as Record<string, unknown>;
    expect(config).toEqual({
      provider_type: 'deepseek',
      api_key: 'sk-abc123',
      model: 'deepseek-chat,deepseek-reasoner',
      base_url: DEEPSEEK_BASE_URL,
      api_type: 'openai-compatible',
    });
    expect(Object.keys(config)).toEqual(['provider_type', 'api_key', 'model', 'base_url', 'api_type']);
    expect(shell.calls.map((c) => c.command)).toEqual(['get_config', 'verify_api_key', 'save_provider_config', 'complete_setup']);
    expect(shell.callsOf('complete_setup')).toEqual([{}]);
  });

  it.each([
    ['a false answer', () => false, 'API Key 无效'],
    ['a network failure, without its cause', () => { throw '网络连接失败: connection refused'; }, '网络连接失败'],
    ['any other failure, unchanged', () => { throw 'failed to create HTTP client: no TLS'; }, 'failed to create HTTP client: no TLS'],
  ])('shows %s', async (_name, verify, shown) => {
    const { user, keyInput, testButton, view } = setup({ verify_api_key: verify });
    await user.type(keyInput(), 'sk-1');
    await user.click(testButton());
    await waitFor(() => expect(view.container.querySelector('.setup-error')?.textContent).toBe(shown));
    expect(view.container.querySelector('.btn-complete')).toBeNull();
    expect(testButton()).toBeEnabled();
  });

  it('shows "测试中…" while testing and ignores an answer for a key edited meanwhile', async () => {
    const answer = deferred<boolean>();
    const { user, keyInput, testButton, view, shell } = setup({ verify_api_key: () => answer.promise });
    await user.type(keyInput(), 'sk-old');
    await user.click(testButton());
    expect(testButton().textContent).toBe('测试中…');
    // Marked unavailable, and a second press starts no second test, but the
    // focus stays on it instead of falling to the page's body.
    expect(testButton()).toHaveAttribute('aria-disabled', 'true');
    expect(testButton()).not.toBeDisabled();
    expect(testButton()).toHaveFocus();
    await user.keyboard('{Enter}');
    expect(shell.calls.filter((c) => c.command === 'verify_api_key')).toHaveLength(1);
    await user.type(keyInput(), 'X');
    await act(async () => answer.resolve(true));
    await waitFor(() => expect(testButton().textContent).toBe('📡 测试连接'));
    expect(view.container.querySelector('.setup-success')).toBeNull();
    expect(view.container.querySelector('.btn-complete')).toBeNull();
  });

  it('ignores a failure for a key edited meanwhile', async () => {
    const answer = deferred<boolean>();
    const { user, keyInput, testButton, view } = setup({ verify_api_key: () => answer.promise });
    await user.type(keyInput(), 'sk-old');
    await user.click(testButton());
    await user.type(keyInput(), 'X');
    await act(async () => answer.reject('网络连接失败: timeout'));
    await waitFor(() => expect(testButton()).not.toHaveAttribute('aria-disabled'));
    expect(view.container.querySelector('.setup-error')).toBeNull();
  });

  it('editing the key, clicking the entry or the switch clears a verified test', async () => {
    const { user, keyInput, testButton, view } = setup();
    const verifiedShown = () => view.container.querySelector('.setup-success') !== null;
    const pass = async () => {
      await user.click(testButton());
      await waitFor(() => expect(verifiedShown()).toBe(true));
    };
    await user.type(keyInput(), 'sk-1');
    await pass();
    await user.type(keyInput(), '2');
    expect(verifiedShown()).toBe(false);
    expect(screen.queryByText('已连接')).toBeNull();

    await pass();
    const entry = view.container.querySelector('.provider-item--active') as HTMLButtonElement;
    await user.click(entry.querySelector('.provider-name')!);
    expect(verifiedShown()).toBe(false);
    expect(screen.getByText('已开启')).toBeInTheDocument();

    await pass();
    const toggle = entry.querySelector('[role="switch"]')!;
    await user.click(toggle);
    expect(verifiedShown()).toBe(false);
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    expect(toggle).not.toHaveClass('provider-toggle--on');
    expect(screen.queryByText('已开启')).toBeNull();
    // With the switch off a test still works.
    await pass();
    await user.click(toggle);
    expect(toggle).toHaveClass('provider-toggle--on');
  });

  it("reaches DeepSeek's switch with Tab and flips it with Space and Enter; the others' are not reached", async () => {
    const { user, view } = setup();
    const toggles = [...view.container.querySelectorAll('[role="switch"]')] as HTMLElement[];
    const deepseek = toggles[1];
    expect(deepseek).toHaveAccessibleName('DeepSeek');
    view.container.querySelector<HTMLElement>('.provider-item--active')!.focus();
    await user.tab();
    expect(deepseek).toHaveFocus();
    await user.keyboard(' ');
    expect(deepseek).toHaveAttribute('aria-checked', 'false');
    expect(screen.queryByText('已开启')).toBeNull();
    await user.keyboard('{Enter}');
    expect(deepseek).toHaveAttribute('aria-checked', 'true');
    expect(screen.getByText('已开启')).toBeInTheDocument();
    await user.tab();
    expect(toggles).not.toContain(document.activeElement);
    expect(toggles[0].tabIndex).toBe(-1);
    expect(toggles[2].tabIndex).toBe(-1);
  });

  it('brings the finish button into view each time a test passes or a finish fails, and only then', async () => {
    const scrolled: Element[] = [];
    vi.spyOn(Element.prototype, 'scrollIntoView').mockImplementation(function (this: Element) {
      scrolled.push(this);
    });
    const { user, keyInput, testButton, view } = setup({
      verify_api_key: (args) => args.apiKey !== 'sk-bad',
      save_provider_config: () => {
        throw 'failed to write openclaw config: denied';
      },
    });
    await user.type(keyInput(), 'sk-bad');
    await user.click(testButton());
    await screen.findByText('API Key 无效');
    expect(scrolled).toEqual([]);
    await user.clear(keyInput());
    for (const key of ['sk-1', 'sk-2']) {
      await user.type(keyInput(), key);
      await user.click(testButton());
      await screen.findByRole('button', { name: '完成设置' });
    }
    expect(scrolled.map((e) => e.className)).toEqual(['setup-actions', 'setup-actions']);
    expect(scrolled[1]).toContainElement(screen.getByRole('button', { name: '完成设置' }));
    // The failure's message comes above and pushes the button down.
    await user.click(screen.getByRole('button', { name: '完成设置' }));
    await waitFor(() => expect(view.container.querySelector('.setup-error')).not.toBeNull());
    expect(scrolled.at(-1)).toContainElement(screen.getByRole('button', { name: '完成设置' }));
    expect(scrolled.length).toBeGreaterThan(2);
  });

  it.each([
    ['save_provider_config', 'failed to write openclaw config: denied', []],
    ['complete_setup', 'failed to save config: disk full', ['complete_setup']],
  ])('stops when %s fails and lets the user retry', async (failing, text, extra) => {
    const { user, keyInput, testButton, shell, onComplete, view } = setup({
      [failing]: () => {
        throw text;
      },
    });
    await user.type(keyInput(), 'sk-1');
    await user.click(testButton());
    const finish = await screen.findByRole('button', { name: '完成设置' });
    await user.click(finish);
    await waitFor(() => expect(view.container.querySelector('.setup-error')?.textContent).toBe(text));
    expect(onComplete).not.toHaveBeenCalled();
    expect(shell.calls.map((c) => c.command)).toEqual(['get_config', 'verify_api_key', 'save_provider_config', ...extra]);
    expect(screen.getByRole('button', { name: '完成设置' })).toBeEnabled();
  });

  it('shows "保存中…" and disables the finish button while saving', async () => {
    const saved = deferred<null>();
    const { user, keyInput, testButton, onComplete } = setup({ save_provider_config: () => saved.promise });
    await user.type(keyInput(), 'sk-1');
    await user.click(testButton());
    await user.click(await screen.findByRole('button', { name: '完成设置' }));
    const busy = screen.getByRole('button', { name: '保存中…' });
    expect(busy).toBeDisabled();
    // A running save leaves the test button usable.
    expect(testButton()).toBeEnabled();
    await act(async () => saved.resolve(null));
    await waitFor(() => expect(onComplete).toHaveBeenCalledTimes(1));
  });

  it('shows the version footer with both wordmarks', async () => {
    const { view } = setup();
    const footer = await waitFor(() => {
      const f = view.container.querySelector('.setup-version');
      expect(f).not.toBeNull();
      return f!;
    });
    expect(footer.textContent).toBe('v0.2.0');
    const img = footer.querySelector('img.setup-version-logo') as HTMLImageElement;
    expect(img.alt).toBe('Mossgrove');
    const src = img.getAttribute('src')!;
    expect(src).toMatch(/mossgrove-logo\.png$/);
    expect(img.getAttribute('srcset')).toBe(`${src} 1x, ${src.replace('mossgrove-logo.png', 'mossgrove-logo@2x.png')} 2x`);
  });

  it('shows no footer when the version call fails', async () => {
    const failing = vi.fn(() => Promise.reject(new Error('no version')));
    const { view } = setup({}, failing);
    await waitFor(() => expect(failing).toHaveBeenCalledTimes(1));
    await act(async () => {});
    expect(view.container.querySelector('.setup-version')).toBeNull();
  });
});
