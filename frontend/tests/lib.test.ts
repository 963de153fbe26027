import { afterEach, describe, expect, it, vi } from 'vitest';
import { invokeCommand, toErrorMessage } from '../src/lib/shell';
import { formatRelativeTime } from '../src/lib/time';
import { sessionTitle, newSessionKey } from '../src/lib/sessions';
import { makeId } from '../src/lib/ids';
import { installShell, removeShell } from './support/fakeShell';

afterEach(() => removeShell());

describe('makeId and session keys', () => {
  it('counts from 1 for the page load and carries the current time', () => {
    const now = vi.spyOn(Date, 'now').mockReturnValue(1_765_000_000_123);
    expect(makeId()).toBe('mg-1765000000123-1');
    expect(makeId()).toBe('mg-1765000000123-2');
    now.mockReturnValue(1_765_000_000_999);
    expect(makeId()).toBe('mg-1765000000999-3');
    expect(newSessionKey()).toBe('session-1765000000999');
  });
});

describe('toErrorMessage', () => {
  it.each([
    ['a text', 'failed to write identity: disk full', 'failed to write identity: disk full'],
    ['an empty text', '', ''],
    ['an error object', new Error('boom'), 'boom'],
    ['a type error', new TypeError('bad type'), 'bad type'],
    ['a number', 42, 'An unexpected error occurred'],
    ['null', null, 'An unexpected error occurred'],
    ['undefined', undefined, 'An unexpected error occurred'],
    ['a plain object', { message: 'looks like an error' }, 'An unexpected error occurred'],
  ])('maps %s', (_name, value, expected) => {
    expect(toErrorMessage(value)).toBe(expected);
  });
});

describe('invokeCommand', () => {
  it('passes an empty object when no arguments are given and resolves with the result', async () => {
    const shell = installShell({ is_setup_complete: () => true, echo: (args) => args });
    await expect(invokeCommand('is_setup_complete')).resolves.toBe(true);
    await expect(invokeCommand('echo', { payload: 'x' })).resolves.toEqual({ payload: 'x' });
    expect(shell.calls).toEqual([
      { command: 'is_setup_complete', args: {} },
      { command: 'echo', args: { payload: 'x' } },
    ]);
  });

  it.each([
    ['the native text unchanged', 'failed to save config: denied', 'failed to save config: denied'],
    ['an error object', new Error('inner'), 'inner'],
    ['a number', 7, 'An unexpected error occurred'],
    ['null', null, 'An unexpected error occurred'],
    ['a plain object', { code: 1 }, 'An unexpected error occurred'],
  ])('rejects with an Error carrying %s', async (_name, thrown, message) => {
    installShell({
      fail: () => {
        throw thrown;
      },
    });
    const err = await invokeCommand('fail').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe(message);
  });

  it('rejects with a clear message when the shell is missing', async () => {
    await expect(invokeCommand('get_config')).rejects.toThrow('desktop shell is not available');
  });
});

describe('formatRelativeTime', () => {
  const now = 1_800_000_000_000;
  const s = 1000;
  const min = 60 * s;
  const h = 60 * min;
  const day = 24 * h;
  it.each([
    [59 * s, '刚刚'],
    [-5 * s, '刚刚'],
    [0, '刚刚'],
    [60 * s, '1 分钟前'],
    [59 * min + 59 * s, '59 分钟前'],
    [60 * min, '1 小时前'],
    [23 * h + 59 * min, '23 小时前'],
    [24 * h, '1 天前'],
    [29 * day, '29 天前'],
    [30 * day, '1 个月前'],
    [359 * day, '11 个月前'],
    [360 * day, '1 年前'],
    [7300 * day, '20 年前'],
  ])('%i ms ago reads %s', (ago, text) => {
    expect(formatRelativeTime(now - ago, now)).toBe(text);
  });
});

describe('sessionTitle', () => {
  const thirty = '一二三四五六七八九十abcdefghijklmnopqrst';
  it.each([
    ['short text', 'hello', 'hello'],
    ['exactly 30 units', thirty, thirty],
    ['31 units', `${thirty}x`, `${thirty}…`],
    // Counted in UTF-16 units: 15 emoji fill 30 units exactly.
    ['15 emoji (30 units)', '😀'.repeat(15), '😀'.repeat(15)],
    ['16 emoji (32 units)', '😀'.repeat(16), `${'😀'.repeat(15)}…`],
    // A pair across the cut is left out whole, not halved.
    ['a pair in units 30 and 31', `${thirty.slice(1)}😀x`, `${thirty.slice(1)}…`],
    ['a pair in units 29 and 30', `${thirty.slice(2)}😀x`, `${thirty.slice(2)}😀…`],
    ['a lone low surrogate at unit 30', `${thirty.slice(1)}\udc00x`, `${thirty.slice(1)}\udc00…`],
  ])('%s', (_name, text, title) => {
    expect(thirty.length).toBe(30);
    expect(sessionTitle(text)).toBe(title);
  });
});
