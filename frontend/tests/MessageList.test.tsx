import { StrictMode } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { MessageList } from '../src/components/MessageList';
import { loadMarkdown } from '../src/components/LazyMarkdownContent';
import type { ChatMessage } from '../src/gateway/protocol';
import { makeReply } from '../bench/reply.mjs';
import { frame, revealAll } from './support/reveal';

// jsdom lays nothing out: a list is 100 px high and its content as high as
// its text is long, so that every new text makes it taller.
const geometry = {
  clientHeight(this: HTMLElement) {
    return this.classList.contains('message-list') ? 100 : 0;
  },
  scrollHeight(this: HTMLElement) {
    return this.classList.contains('message-list') ? 100 + 10 * this.textContent!.length : 0;
  },
};
const saved = Object.keys(geometry).map((key) => [key, Object.getOwnPropertyDescriptor(HTMLElement.prototype, key)] as const);

beforeAll(async () => {
  await loadMarkdown();
});

beforeEach(() => {
  for (const [key, get] of Object.entries(geometry)) {
    Object.defineProperty(HTMLElement.prototype, key, { configurable: true, get });
  }
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  for (const [key, descriptor] of saved) {
    if (descriptor) Object.defineProperty(HTMLElement.prototype, key, descriptor);
    else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[key];
  }
});

const message = (id: string, role: ChatMessage['role'], content: string): ChatMessage => ({
  id,
  role,
  content,
  timestamp: 0,
  sessionKey: 's',
});

function mount(messages: ChatMessage[], streamContent: string | null, strict = false) {
  const view = render(<MessageList messages={messages} streamContent={streamContent} />, {
    wrapper: strict ? StrictMode : undefined,
  });
  const list = view.container.querySelector('.message-list') as HTMLElement;
  const update = (m: ChatMessage[], s: string | null) =>
    view.rerender(<MessageList messages={m} streamContent={s} />);
  const atEnd = () => list.scrollTop === list.scrollHeight;
  const scrollTo = (top: number) => {
    list.scrollTop = top;
    fireEvent.scroll(list);
  };
  return { view, list, update, atEnd, scrollTo };
}

describe('MessageList', () => {
  it('opens a long conversation at its end and brings in what is above a part per frame, staying at the end', async () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] });
    const messages = [
      message('u1', 'user', 'First question'),
      message('a1', 'assistant', makeReply(60_000)),
      message('u2', 'user', 'Second question'),
      message('a2', 'assistant', 'The **last** answer.'),
    ];
    const { view, atEnd } = mount(messages, null);
    const text = () => view.container.textContent ?? '';
    expect(text()).toContain('The last answer.');
    expect(text()).not.toContain('First question');
    expect(text()).not.toContain('Section 0:');
    expect(atEnd()).toBe(true);
    expect(await revealAll()).toBeGreaterThan(1);
    expect(text()).toContain('First question');
    expect(text()).toContain('Section 0: streaming notes');
    expect(view.container.querySelectorAll('.message-bubble')).toHaveLength(4);
    expect(atEnd()).toBe(true);
  });

  it('keeps what a reader who scrolled up looks at where it is while the parts above come in', async () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] });
    // Laid out as the text is long, as scrollHeight says: an element's top is
    // 10 px per character of the list's text before it.
    const rect = vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const list = this.closest('.message-list') as HTMLElement | null;
      if (list === null || list === this) return new DOMRect(0, 0, 800, 100);
      const walker = document.createTreeWalker(list, NodeFilter.SHOW_TEXT);
      let before = 0;
      for (let node = walker.nextNode(); node !== null && !this.contains(node); node = walker.nextNode()) {
        before += node.textContent!.length;
      }
      return new DOMRect(0, 10 * before - list.scrollTop, 800, 10 * this.textContent!.length);
    });
    const messages = [
      message('u1', 'user', 'First question'),
      message('a1', 'assistant', makeReply(60_000)),
      message('u2', 'user', 'Second question'),
      message('a2', 'assistant', 'The **last** answer.'),
    ];
    const { view, list, scrollTo } = mount(messages, null);
    await frame();
    // The reader scrolls up at once, to a section of the long reply shown so far.
    const heading = view.container.querySelector('.message-assistant h2')!;
    const name = heading.textContent;
    scrollTo(list.scrollTop + heading.getBoundingClientRect().top - 30);
    expect(heading.getBoundingClientRect().top).toBe(30);
    await revealAll();
    expect(view.container.textContent).toContain('First question');
    const now = [...view.container.querySelectorAll('.message-assistant h2')].find((h) => h.textContent === name)!;
    expect(now.getBoundingClientRect().top).toBe(30);
    rect.mockRestore();
  });

  it('follows the end at once while the reader is there, and leaves a reader who scrolled up where they are', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] });
    const scrollIntoView = vi.fn();
    Element.prototype.scrollIntoView = scrollIntoView;
    const question = message('1', 'user', 'a question');
    const { list, update, atEnd, scrollTo } = mount([question], null);
    // A new list opens at its end.
    expect(list.scrollTop).toBeGreaterThan(0);
    expect(atEnd()).toBe(true);

    update([question], '');
    expect(atEnd()).toBe(true);
    update([question], 'The first words');
    expect(atEnd()).toBe(true);
    update([question], 'The first words of the reply');
    act(() => vi.advanceTimersToNextFrame());
    expect(atEnd()).toBe(true);

    // The reader scrolls up to read: nothing pulls them down again.
    scrollTo(40);
    update([question], 'The first words of the reply, and more');
    act(() => vi.advanceTimersToNextFrame());
    expect(list.textContent).toContain('and more');
    expect(list.scrollTop).toBe(40);
    const reply = message('2', 'assistant', 'The first words of the reply, and more.');
    update([question, reply], null);
    expect(list.scrollTop).toBe(40);
    // Further down, but not at the end, is still reading.
    const readingAt = list.scrollHeight - list.clientHeight - 10;
    scrollTo(readingAt);
    const later = message('3', 'assistant', 'A reply that comes while the reader reads.');
    update([question, reply, later], null);
    expect(list.scrollTop).toBe(readingAt);

    // Back at the end, the list follows again.
    scrollTo(list.scrollHeight - list.clientHeight);
    update([question, reply, later, message('4', 'assistant', 'next')], null);
    expect(atEnd()).toBe(true);
    expect(scrollIntoView).not.toHaveBeenCalled();
  });

  it("brings a reader who scrolled up to the end with their own send, and follows its reply from there", () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] });
    const first = [message('1', 'user', 'a question'), message('2', 'assistant', 'a long answer '.repeat(20))];
    const { list, update, atEnd, scrollTo } = mount(first, null);
    scrollTo(0);
    const asked = [...first, message('3', 'user', 'and now?')];
    update(asked, '');
    expect(atEnd()).toBe(true);
    update(asked, 'The answer');
    act(() => vi.advanceTimersToNextFrame());
    expect(atEnd()).toBe(true);

    // A reply to it, or a note in the list, is no send of the reader's.
    scrollTo(10);
    update([...asked, message('4', 'assistant', 'The answer, whole.')], null);
    expect(list.scrollTop).toBe(10);
  });

  it.each([false, true])('files a reply in the elements of its stream bubble, and a later one in new ones (strict mode: %s)', (strict) => {
    const question = message('1', 'user', 'q');
    const { list, update } = mount([question], '', strict);
    update([question], 'Partial *reply*');
    const bubble = list.querySelector('.message-assistant');
    const paragraph = bubble?.querySelector('p');
    expect(paragraph?.textContent).toBe('Partial reply');
    const reply = message('2', 'assistant', 'Partial *reply* and the rest.');
    update([question, reply], null);
    const filed = list.querySelectorAll('.message-assistant');
    expect(filed).toHaveLength(1);
    expect(filed[0]).toBe(bubble);
    expect(filed[0].querySelector('p')).toBe(paragraph);
    expect(filed[0].textContent).toBe('Partial reply and the rest.');
    expect(filed[0].querySelector('.message-markdown-group--streaming')).toBeNull();

    // The next exchange streams in a bubble of its own and keeps the first.
    const next = message('3', 'user', 'again');
    update([question, reply, next], '');
    expect(list.querySelector('.typing-indicator')).not.toBeNull();
    update([question, reply, next], 'Second');
    const second = list.querySelectorAll('.message-assistant')[1];
    expect(second).not.toBe(bubble);
    update([question, reply, next, message('4', 'assistant', 'Second.')], null);
    const both = list.querySelectorAll('.message-assistant');
    expect([both[0], both[1]]).toEqual([bubble, second]);
    expect([...both].map((b) => b.textContent)).toEqual(['Partial reply and the rest.', 'Second.']);
  });

  // Strict mode mounts effects twice, as a view shown again does.
  it.each([false, true])('shows a growing reply at most once per animation frame, its newest text, the first since a frame and the end of the stream at once (strict mode: %s)', (strict) => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] });
    const question = message('1', 'user', 'q');
    const { list, update } = mount([question], '', strict);
    const shown = () => list.querySelector('.message-assistant')?.textContent ?? null;
    const renders: string[] = [];
    const observer = new MutationObserver(() => renders.push(shown() ?? ''));
    observer.observe(list, { subtree: true, childList: true, characterData: true });

    update([question], 'one');
    expect(shown()).toBe('one');
    for (const text of ['one two', 'one two three', 'one two three four']) update([question], text);
    expect(shown()).toBe('one');
    act(() => vi.advanceTimersToNextFrame());
    expect(shown()).toBe('one two three four');
    act(() => vi.advanceTimersToNextFrame());
    expect(shown()).toBe('one two three four');

    // A frame has passed since the last text was shown: the next one waits
    // for none, the one after it for the next frame.
    update([question], 'one two three four five');
    expect(shown()).toBe('one two three four five');
    update([question], 'one two three four five six');
    expect(shown()).toBe('one two three four five');
    update([question, message('2', 'assistant', 'final')], null);
    expect(list.querySelectorAll('.message-assistant')).toHaveLength(1);
    expect(shown()).toBe('final');
    act(() => vi.advanceTimersToNextFrame());
    expect(shown()).toBe('final');
    observer.disconnect();
    expect(renders.filter((t) => t.startsWith('one two') && !t.endsWith('four') && !t.endsWith('five'))).toEqual([]);
  });
  it('says under a question whose send failed that it was not sent, and why', () => {
    const failed = { ...message('1', 'user', 'lost question'), sendError: 'gateway closed (1006)' };
    const { list, update } = mount([failed, message('2', 'user', 'sent')], null);
    const notes = () => [...list.querySelectorAll('.message-user')].map((b) => b.querySelector('.message-send-error')?.textContent ?? null);
    expect(notes()).toEqual(['未发送：gateway closed (1006)', null]);
    expect(list.querySelector('.message-user .message-text')?.textContent).toBe('lost question');
    update([{ ...failed, sendError: undefined }, message('2', 'user', 'sent')], null);
    expect(notes()).toEqual([null, null]);
  });

  // Every jump of a reply's footnotes, and what names its label, must find
  // its target in that reply, whichever reply came first.
  it.each([
    ['two replies filed', ['Alpha[^1].\n\n[^1]: First note.', 'Beta[^1].\n\n[^1]: Second note.'], null],
    ['the same text twice', ['Same[^1].\n\n[^1]: Note.', 'Same[^1].\n\n[^1]: Note.'], null],
    ['a filed reply and one streaming', ['Alpha[^1].\n\n[^1]: First note.'], 'Beta[^1].\n\n[^1]: Second note.'],
  ] as const)("keeps each reply's footnotes and their way back in that reply: %s", async (_, replies, stream) => {
    const messages = replies.flatMap((text, i) => [message(`q${i}`, 'user', 'q'), message(`a${i}`, 'assistant', text)]);
    const { list } = mount(messages, stream);
    await revealAll();
    const bubbles = [...list.querySelectorAll('.message-assistant')];
    expect(bubbles).toHaveLength(2);
    const ids = [...list.querySelectorAll('[id]')].map((e) => e.id);
    expect(new Set(ids).size).toBe(ids.length);
    for (const bubble of bubbles) {
      const target = (ref: string | null) => list.ownerDocument.getElementById(decodeURIComponent(ref!.slice(1)));
      const jumps = [...bubble.querySelectorAll('a[href^="#"]')];
      expect(jumps).toHaveLength(2);
      for (const jump of jumps) expect(bubble.contains(target(jump.getAttribute('href')))).toBe(true);
      const ref = bubble.querySelector('a[aria-describedby]')!;
      expect(bubble.contains(list.ownerDocument.getElementById(ref.getAttribute('aria-describedby')!))).toBe(true);
      expect(target(ref.getAttribute('href'))?.textContent).toMatch(/note/i);
    }
  });
});
