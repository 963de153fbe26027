// Long blocks while they stream, with a worker that answers when the test
// says so (or never).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { MarkdownContent, PARSE_LIMIT } from '../src/components/MarkdownContent';
import { markdownToHast } from '../src/lib/markdownHast';
import { cachedTree, parseMarkdown, WARM_UP } from '../src/lib/markdownParser';
import type { ParseRequest } from '../src/lib/markdownParser';
import { makeListReply, makeParagraphReply, makeStepsReply, makeWideTableReply } from '../bench/reply.mjs';
import { frame, revealAll } from './support/reveal';
import type { Nodes } from 'hast';

// Stands in for the page's Markdown worker: keeps the requests until the
// test answers them.
class FakeWorker {
  static all: FakeWorker[] = [];
  requests: ParseRequest[] = [];
  terminated = false;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  constructor() {
    FakeWorker.all.push(this);
  }
  postMessage(request: ParseRequest) {
    if (request.id !== WARM_UP) this.requests.push(request);
  }
  terminate() {
    this.terminated = true;
  }
  /** Answers the oldest request as the real worker does. */
  answer() {
    const request = this.requests.shift()!;
    this.onmessage?.({ data: { id: request.id, ...markdownToHast(request.text) } });
    return request.text;
  }
}

const pending = () => FakeWorker.all.flatMap((w) => (w.terminated ? [] : w.requests));

// Answers every parse asked for.
function answerAll() {
  for (const worker of FakeWorker.all) while (!worker.terminated && worker.requests.length > 0) worker.answer();
}

function textOf(node: Nodes): string {
  if (node.type === 'text') return node.value;
  return 'children' in node ? node.children.map(textOf).join('') : '';
}

beforeEach(() => {
  vi.stubGlobal('Worker', FakeWorker);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('a long block while it streams', () => {
  it.each([
    ['a 90-item list with bold', makeStepsReply(90), 'ol > li', 90, /^1\. \*\*Step/m],
    ['a 70-row table', makeWideTableReply(70), 'tbody > tr', 70, /^\| 1 \|/m],
    ['a long paragraph', makeParagraphReply(3 * PARSE_LIMIT), 'p strong', 0, /^Step 0 sends \*\*/],
  ])('renders %s as Markdown at every step, never again as written', async (_name, reply, selector, count, source) => {
    expect(reply.length).toBeGreaterThan(PARSE_LIMIT + 1000);
    const steps = 80;
    const at = (step: number) => reply.slice(0, Math.round((reply.length * step) / steps));
    const { container, rerender } = render(<MarkdownContent content={at(1)} streaming />);
    let rendered = false;
    let answered = 0;
    for (let step = 1; step <= steps; step++) {
      rerender(<MarkdownContent content={at(step)} streaming />);
      await act(async () => {});
      // The worker takes three deltas' time for a parse; one is in flight at most.
      expect(pending().length).toBeLessThanOrEqual(1);
      if (step % 3 === 0 && pending().length === 1) {
        const text = FakeWorker.all.find((w) => !w.terminated && w.requests.length > 0)!.answer();
        // The newest text at the time the parse was asked for.
        expect(at(step).startsWith(text)).toBe(true);
        answered += 1;
      }
      await revealAll();
      const shown = container.querySelectorAll(selector).length > 0;
      rendered ||= shown;
      if (rendered) {
        expect(shown, `step ${step}`).toBe(true);
        expect(container.textContent, `step ${step}`).not.toMatch(source);
        // What came after the last tree's text shows after it, as written.
        const tail = container.querySelector('.message-markdown-plain')?.textContent ?? '';
        expect(at(step).endsWith(tail)).toBe(true);
        expect(tail.length).toBeLessThan(6 * (reply.length / steps));
      }
    }
    expect(rendered).toBe(true);
    // Past the limit, the growing block went to the worker.
    expect(answered).toBeGreaterThan(5);
    // Filed, the last text is parsed once more and shown whole.
    rerender(<MarkdownContent content={reply} />);
    for (;;) {
      await revealAll();
      if (pending().length === 0) break;
      FakeWorker.all.find((w) => !w.terminated && w.requests.length > 0)!.answer();
    }
    if (count > 0) expect(container.querySelectorAll(selector)).toHaveLength(count);
    expect(container.querySelector('.message-markdown-plain')).toBeNull();
  });

  // A tree that brings much at once comes in from its end; what the tree
  // before showed at its start stays as it was.
  it('keeps the start it showed when a newer tree brings much more', async () => {
    const reply = makeParagraphReply(100_000);
    const first = reply.slice(0, reply.indexOf('\n', 40_000));
    const { container, rerender } = render(<MarkdownContent content={first} streaming />);
    await act(async () => {});
    answerAll();
    await revealAll();
    const before = [...container.querySelectorAll('p > .message-markdown-run')];
    expect(before.length).toBeGreaterThan(5);
    const next = reply.slice(0, reply.indexOf('\n', 90_000));
    rerender(<MarkdownContent content={next} streaming />);
    await act(async () => {});
    answerAll();
    await frame();
    const during = [...container.querySelectorAll('p > .message-markdown-run')];
    // The runs it had (but the last, which grew) are the same elements, and
    // some of the new ones wait their turn.
    expect(during.slice(0, before.length - 1)).toEqual(before.slice(0, -1));
    await revealAll();
    const after = [...container.querySelectorAll('p > .message-markdown-run')];
    expect(after.length).toBeGreaterThan(during.length);
    expect(after.slice(0, before.length - 1)).toEqual(before.slice(0, -1));
    expect(container.querySelector('p')!.textContent).toBe(textOf(markdownToHast(next).tree));
  });

  it('numbers a list on across the items that wait their turn', async () => {
    const reply = makeListReply(1_200);
    const upTo = (items: number) => reply.slice(0, reply.indexOf(`\n${items + 1}. `));
    const { container, rerender } = render(<MarkdownContent content={upTo(400)} streaming />);
    await act(async () => {});
    answerAll();
    await revealAll();
    rerender(<MarkdownContent content={upTo(1_100)} streaming />);
    await act(async () => {});
    answerAll();
    // Each item shows its own number, while items wait and once all show.
    const numbers = () => {
      const list = container.querySelector('ol')!;
      let n = Number(list.getAttribute('start') ?? 1);
      return [...list.querySelectorAll(':scope > li')].map((li) => {
        if (li.hasAttribute('value')) n = Number(li.getAttribute('value'));
        return [n++, Number(/item (\d+)/.exec(li.textContent!)![1])];
      });
    };
    await frame();
    const during = numbers();
    expect(during.length).toBeLessThan(1_100);
    expect(during[0]).toEqual([1, 1]);
    for (const [shown, item] of during) expect(shown).toBe(item);
    await revealAll();
    const after = numbers();
    expect(after).toHaveLength(1_100);
    for (const [shown, item] of after) expect(shown).toBe(item);
    expect(container.querySelector('li[value]')).toBeNull();
  });

  it('parses a block again in a new worker, then on the page, when its worker never answers', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const reply = `${makeParagraphReply(2 * PARSE_LIMIT)}\n\nUnique ending ${Math.random()}.`;
    const { container } = render(<MarkdownContent content={reply} />);
    await act(async () => {});
    expect(container.querySelector('.message-markdown-plain')).not.toBeNull();
    expect(pending()).toHaveLength(1);
    const stuck = FakeWorker.all.find((w) => w.requests.length > 0)!;
    // A stuck worker is ended, and a new one gets its parse.
    await act(async () => {
      vi.advanceTimersByTime(60_000);
    });
    expect(stuck.terminated).toBe(true);
    expect(pending()).toHaveLength(1);
    expect(container.querySelector('.message-markdown-plain')).not.toBeNull();
    // When that one is stuck too, the page parses it.
    await act(async () => {
      vi.advanceTimersByTime(60_000);
    });
    await revealAll();
    expect(pending()).toHaveLength(0);
    expect(container.querySelector('.message-markdown-plain')).toBeNull();
    expect(container.querySelector('p strong')?.textContent).toBe('each delta');
  });
});

describe('the parsed trees kept', () => {
  it('are bounded by their characters too, not only their nodes', async () => {
    // Long paragraphs of plain words: a few nodes each, however long.
    const texts = Array.from({ length: 12 }, (_, i) => `${i} ${'word '.repeat(1_000_000)}`);
    for (const text of texts) {
      const parsed = parseMarkdown(text);
      const worker = FakeWorker.all.find((w) => w.requests.some((r) => r.text === text))!;
      const { id } = worker.requests.find((r) => r.text === text)!;
      worker.onmessage?.({ data: { id, tree: { type: 'root', children: [{ type: 'text', value: text }] }, nodes: 2 } });
      await parsed;
    }
    expect(cachedTree(texts[11])).toBeDefined();
    // 60 MB of text is not all kept.
    expect(cachedTree(texts[0])).toBeUndefined();
  });
});

describe('a long block shown as written', () => {
  // Prose shown as written is laid out as "pre-line" (several times faster in
  // WebKit) only in the boxes where that collapses no blank that "pre-wrap" shows.
  it.each([
    // `odd`: what the text holds; `kept`: what the one box laid out as
    // "pre-wrap" holds (a box may end after a line break).
    { what: 'single blanks only', odd: null, kept: null },
    { what: 'two blanks in a row', odd: 'two  blanks', kept: 'two  blanks' },
    { what: 'a tab', odd: 'a\ttab', kept: 'a\ttab' },
    { what: 'a blank before a line break', odd: 'line end \nnext', kept: 'line end \n' },
    { what: 'a blank at the start of a line', odd: 'line\n indented', kept: ' indented' },
    { what: 'a carriage return', odd: 'line\r\nnext', kept: 'line\r' },
  ])('a box with $what keeps every blank it shows', async ({ odd, kept: oddBox }) => {
    const words = 'delta one. alpha beta gamma delta epsilon zeta eta theta '.repeat(600);
    const text = odd === null ? words : `${words}${odd} ${words}`;
    // The worker has not answered yet.
    const { container } = render(<MarkdownContent content={text} streaming />);
    await revealAll();
    const plain = container.querySelector('.message-markdown-plain')!;
    expect(plain.textContent).toBe(text);
    const boxes = [...plain.children];
    expect(boxes.length).toBeGreaterThan(2);
    const kept = boxes.filter((box) => !box.classList.contains('message-markdown-lines'));
    if (odd === null) expect(kept).toEqual([]);
    else expect(kept.map((box) => box.textContent!.includes(oddBox!))).toEqual([true]);
  });
});
