import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { LinkNotice, LINK_NOTICE_MS } from '../src/components/LinkNotice';
import { currentLinkNotice, dismissLinkNotice, followLink } from '../src/lib/links';
import { installShell, removeShell } from './support/fakeShell';

afterEach(() => {
  const left = currentLinkNotice();
  if (left) dismissLinkNotice(left.id);
  cleanup();
  removeShell();
  vi.useRealTimers();
});

// The shell's opener answers with its own texts.
function opener(answer: (url: string) => Promise<void>) {
  const shell = installShell({});
  window.__MOSSGROVE_SHELL__!.openUrl = (url) => {
    shell.opened.push(url);
    return answer(url);
  };
  return shell;
}

describe('a link the opener does not open', () => {
  it.each([
    ['not allowed to open other/page', '无法打开此链接：只能打开网页和邮件地址'],
    [
      'failed to open https://example.com/: Failed to execute child process “firefox” (No such file or directory)',
      '无法打开此链接：系统中没有能打开它的程序',
    ],
    ['failed to open mailto:a@b.c: No application is registered as handling this file', '无法打开此链接：系统中没有能打开它的程序'],
  ])('is told: %s', async (reason, text) => {
    opener(() => Promise.reject(reason));
    render(<LinkNotice />);
    expect(screen.queryByRole('alert')).toBeNull();
    await act(() => followLink('x'));
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(screen.getByRole('alert')).toHaveClass('link-notice');
  });

  it('shows no notice for a link that opened, and a notice goes after a few seconds', async () => {
    vi.useFakeTimers();
    const shell = opener((url) => (url.startsWith('https:') ? Promise.resolve() : Promise.reject(`not allowed to open ${url}`)));
    render(<LinkNotice />);
    await act(() => followLink('https://example.com/'));
    expect(shell.opened).toEqual(['https://example.com/']);
    expect(screen.queryByRole('alert')).toBeNull();

    await act(() => followLink('ftp://example.com/'));
    expect(screen.getByRole('alert')).toBeInTheDocument();
    // A second failure starts the time anew.
    act(() => vi.advanceTimersByTime(LINK_NOTICE_MS - 1000));
    await act(() => followLink('ftp://example.com/2'));
    act(() => vi.advanceTimersByTime(LINK_NOTICE_MS - 1000));
    expect(screen.getByRole('alert')).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
