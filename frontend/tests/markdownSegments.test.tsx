import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import ReactMarkdown from 'react-markdown';
import { HIGHLIGHT_LIMIT, MarkdownContent, markdownComponents, PARSE_LIMIT, textRuns } from '../src/components/MarkdownContent';
import { rehypePlugins, remarkPlugins } from '../src/lib/markdownHast';
import { splitGrowing, splitMarkdown, startsWithParagraph, type MarkdownSplit } from '../src/lib/markdownSegments';
import { makeCodeReply, makeListReply, makeParagraphReply, makeReply, makeTableReply } from '../bench/reply.mjs';
import { frame, revealAll } from './support/reveal';

// Counts the parses: the GFM plug-in is attached once for each.
const parses = vi.hoisted(() => ({ count: 0 }));
vi.mock('../src/lib/remarkGfm', async (importOriginal) => {
  const real = await importOriginal<typeof import('../src/lib/remarkGfm')>();
  return {
    remarkGfm(this: ThisParameterType<typeof real.remarkGfm>) {
      parses.count += 1;
      real.remarkGfm.call(this);
    },
  };
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

// The reference: the whole text through react-markdown itself in one go,
// with the same plug-ins.
function whole(text: string): string {
  const { container, unmount } = render(
    <div className="message-markdown">
      <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={markdownComponents}>
        {text}
      </ReactMarkdown>
    </div>,
  );
  const html = container.innerHTML;
  unmount();
  return html;
}

// The pieced rendering, once whole, without its group boxes; every group
// after the first starts with a paragraph.
async function pieced(text: string, streaming = false): Promise<string> {
  const { container, unmount } = render(<MarkdownContent content={text} streaming={streaming} />);
  await revealAll();
  const groups = [...container.querySelectorAll('.message-markdown > .message-markdown-group')];
  for (const [i, group] of groups.entries()) {
    if (i > 0) expect(group.firstElementChild?.tagName, text).toBe('P');
    group.replaceWith(...group.childNodes);
  }
  // A code block too long to highlight comes in a box per run of lines.
  for (const box of container.querySelectorAll('pre > code > div')) box.replaceWith(...box.childNodes);
  // A long piece ends in the box of its text as written, empty once whole.
  for (const box of container.querySelectorAll('.message-markdown-after')) {
    expect(box.childNodes.length, text).toBe(0);
    box.remove();
  }
  // A long paragraph comes in a box per run of sentences.
  for (const run of container.querySelectorAll('p > .message-markdown-run')) run.replaceWith(...run.childNodes);
  container.normalize();
  const html = container.innerHTML;
  unmount();
  return html;
}

// Lets the parse come and its first part show.
async function waitForTree(container: HTMLElement) {
  await act(async () => {});
  for (let n = 0; n < 100 && container.querySelector('.message-markdown-plain'); n++) await frame();
  expect(container.querySelector('.message-markdown-plain')).toBeNull();
}

// Snippets chosen for the ways blocks can reach across a blank line.
const SNIPPETS = [
  'Plain paragraph with *emphasis* and `code`.',
  '- one\n- two',
  '- item\n\n  continued in the item',
  '1. first\n2. second',
  '3) third',
  '* star item',
  '- a\n  ```js\n  const x = 1;\n\n  const y = 2;\n  ```',
  '- a\n  ```\n  code\n```\nafter',
  '```\nopen fence\n\nwith blank',
  '```\n\nfenced blank\n\n```',
  '~~~python\nprint(1)\n\nprint(2)\n~~~',
  '````\n```\ninner\n```\n````',
  '``` `not a fence` ```',
  '    indented code\n\n    more indented',
  '> quote line\n> more',
  '> lazy\ncontinuation',
  'Setext\n======',
  '---',
  '***',
  '| a | b |\n|---|---|\n| 1 | 2 |',
  '[link](https://example.com) and www.example.org',
  '[ref]\n\n[ref]: https://example.com/ref',
  '[a\\]b]\n\n[a\\]b]: https://example.com/escaped',
  '[two\nlines]\n\n[two\nlines]: https://example.com/broken',
  'Note[^1]\n\n[^1]: the footnote',
  '<div>\nhtml block\n\n</div>',
  '<!-- comment\n\nstill comment -->',
  '# Heading',
  '  two-space paragraph',
  '\ttabbed',
  '   ',
  '',
  '- [ ] task\n- [x] done',
  '~~strike~~',
  'line with trailing spaces  \nhard break',
  'Lead line\n```js\nconst a = 1;\n```\nTrailing line',
  '- item\n```\ncode\n```\n- item after',
  '> quote\n~~~\nq\n~~~\n    indented after',
  '| a |\n|---|\n| 1 |\n```\nx\n```\n---',
  '```\ncode\n```\n===',
  '  ```\n  indented fence\n  ```\nafter',
];

function rng(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

describe('pieced Markdown rendering', () => {
  it.each(SNIPPETS.flatMap((a) => SNIPPETS.map((b) => [a, b])).filter((_, i) => i % 7 === 0))(
    'matches the whole rendering for %j then %j',
    async (a, b) => {
      for (const sep of ['\n\n', '\n\n\n', '\n  \n']) {
        const text = `${a}${sep}${b}`;
        expect(await pieced(text)).toBe(whole(text));
      }
    },
  );

  it('matches the whole rendering for random documents', async () => {
    const next = rng(20261216);
    for (let n = 0; n < 150; n++) {
      const count = 2 + Math.floor(next() * 6);
      const parts: string[] = [];
      for (let i = 0; i < count; i++) parts.push(SNIPPETS[Math.floor(next() * SNIPPETS.length)]);
      const seps = ['\n', '\n\n', '\n\n\n', '\n \n'];
      const text = parts.reduce((acc, p) => acc + seps[Math.floor(next() * seps.length)] + p);
      expect(await pieced(text), text).toBe(whole(text));
    }
  });

  it('matches the whole rendering at every tenth step of a streamed reply', async () => {
    const reply = makeReply(6000);
    for (let step = 1; step <= 100; step += 3) {
      const text = reply.slice(0, Math.round((reply.length * step) / 100));
      expect(await pieced(text, true), text).toBe(whole(text));
    }
  });

  it('groups a long reply, each group after the first starting with a paragraph', async () => {
    const paragraphs = Array.from({ length: 40 }, (_, i) => `Paragraph ${i} with *emphasis*.`);
    const text = paragraphs.join('\n\n');
    const { container, unmount } = render(<MarkdownContent content={text} />);
    expect(container.querySelectorAll('.message-markdown-group').length).toBeGreaterThan(1);
    unmount();
    expect(await pieced(text)).toBe(whole(text));
    expect(await pieced(makeReply(20000))).toBe(whole(makeReply(20000)));
  });

  it.each([
    ['Plain text', true],
    ['中文段落', true],
    ['2024 was a year\nof two lines\n\n# then a heading', true],
    ['Text\nfollowed by - a dash', true],
    ['# Heading', false],
    ['Setext\n===', false],
    ['Setext\nover two lines\n---', false],
    ['a | b\n--|--\n1 | 2', false],
    ['```js\ncode\n```', false],
    ['> quote', false],
    ['---', false],
    ['*emphasis* first', false],
    ['1. item', false],
    ['1', true],
  ])('%j starts with a paragraph: %s', (piece, expected) => {
    expect(startsWithParagraph(piece)).toBe(expected);
  });

  it('splits a text that grows character by character as it splits the whole text', () => {
    const next = rng(7);
    const texts = [makeReply(3000)];
    for (let n = 0; n < 40; n++) {
      const parts = Array.from({ length: 4 }, () => SNIPPETS[Math.floor(next() * SNIPPETS.length)]);
      texts.push(parts.join(['\n', '\n\n', '\n \n'][n % 3]));
    }
    for (const text of texts) {
      let split: MarkdownSplit | null = null;
      for (let n = 0; n <= text.length; n++) {
        split = splitGrowing(split, text.slice(0, n));
        expect(split.pieces, text.slice(0, n)).toEqual(splitMarkdown(text.slice(0, n)));
      }
    }
    // A text that does not extend the previous one is split afresh.
    const first = splitGrowing(null, 'a\n\nb\n\nc');
    expect(splitGrowing(first, 'x\n\ny').pieces).toEqual(['x', 'y']);
    expect(splitGrowing(first, 'a\n\nb\n\nc\n\n[r]: /u').pieces).toEqual(['a\n\nb\n\nc\n\n[r]: /u']);
    for (const definition of ['[r\\]s]: /u', '[r\ns]: /u']) {
      expect(splitGrowing(first, `a\n\nb\n\nc\n\n${definition}`).pieces).toEqual([`a\n\nb\n\nc\n\n${definition}`]);
    }
  });

  it('splits a long reply into many pieces, and keeps non-local constructs whole', () => {
    expect(splitMarkdown(makeReply(20000)).length).toBeGreaterThan(50);
    expect(splitMarkdown('a\n\nb\n\nc')).toEqual(['a', 'b', 'c']);
    expect(splitMarkdown('- a\n\n- b\n\nc')).toEqual(['- a\n\n- b', 'c']);
    expect(splitMarkdown('```\na\n\nb\n```\n\nc')).toEqual(['```\na\n\nb\n```', 'c']);
    for (const text of ['a\n\n[x]: /u', 'a\n\n[x\\]y]: /u', 'a\n\n[x\ny]: /u', 'a[^1]\n\nb', '<p>\n\nb', 'a\r\n\r\nb']) {
      expect(splitMarkdown(text)).toEqual([text]);
    }
  });
});

describe('long blocks', () => {
  it('splits a fenced code block in the first column off the lines around it', () => {
    const fence = '```python\nx = 1\n\ny = 2\n```';
    expect(splitMarkdown(`Lead:\n${fence}\nAfter.`)).toEqual(['Lead:', fence, 'After.']);
    expect(splitMarkdown(`- item\n${fence}\n- item`)).toEqual(['- item', fence, '- item']);
    expect(splitMarkdown(`${fence}\n\n    indented`)).toEqual([fence, '    indented']);
    // Indented, it may belong to the item above.
    expect(splitMarkdown('- item\n  ```\n  x\n  ```\nAfter.')).toEqual(['- item\n  ```\n  x\n  ```\nAfter.']);
    const long = splitMarkdown(makeCodeReply(2000));
    expect(long).toHaveLength(3);
    expect(long[1].startsWith('```python\n') && long[1].endsWith('\n```')).toBe(true);
  });

  it('renders a code block too long to highlight as a parse does, in boxes of lines, at every step of its stream', async () => {
    const reply = makeCodeReply(600);
    expect(reply.length).toBeGreaterThan(HIGHLIGHT_LIMIT + 10_000);
    for (let step = 1; step <= 40; step++) {
      const text = reply.slice(0, Math.round((reply.length * step) / 40));
      expect(await pieced(text, true), text.slice(-80)).toBe(whole(text));
    }
    const { container, unmount } = render(<MarkdownContent content={reply} />);
    expect(container.querySelectorAll('pre > code > div').length).toBeGreaterThan(1);
    expect(container.querySelector('pre > code')?.className).toBe('language-python');
    expect(container.querySelector('.hljs')).toBeNull();
    unmount();
    // A box never ends inside a line of code: its break would be one the code does not have.
    const wide = `\`\`\`\n${'word '.repeat(10_000)}\n${'x '.repeat(20_000)}\n\`\`\``;
    const wideView = render(<MarkdownContent content={wide} />);
    await revealAll();
    const boxes = [...wideView.container.querySelectorAll('pre > code > div')].map((b) => b.textContent ?? '');
    expect(boxes.length).toBeGreaterThan(1);
    for (const box of boxes.slice(0, -1)) expect(box.endsWith('\n')).toBe(true);
    wideView.unmount();
    // Below the limit a block is highlighted as before.
    const short = makeCodeReply(100);
    expect(await pieced(short)).toBe(whole(short));
    expect(whole(short)).toContain('hljs');
  });

  it('does not parse a code block again as it grows past the limit', async () => {
    const [reply, shown, limit] = [makeCodeReply(4000), 'pre > code', HIGHLIGHT_LIMIT];
    const at = (step: number) => reply.slice(0, limit + 1000 + step * 8000);
    const { container, rerender, unmount } = render(<MarkdownContent content={at(0)} streaming />);
    await revealAll();
    parses.count = 0;
    for (let step = 1; step <= 20; step++) {
      const text = at(step);
      rerender(<MarkdownContent content={text} streaming />);
      // The code as a parse gives it: a line break after its last line.
      const expected = `${text.slice(text.indexOf('```python\n') + 10).replace(/\n$/, '')}\n`;
      expect(container.querySelector(shown)?.textContent).toBe(expected);
    }
    expect(parses.count).toBe(0);
    unmount();
  });

  it('shows a long paragraph as written while it grows, and rendered once it is complete', async () => {
    const paragraph = makeParagraphReply(PARSE_LIMIT + 5000);
    const { container, rerender, unmount } = render(<MarkdownContent content={paragraph} streaming />);
    expect(container.querySelector('.message-markdown-plain')?.textContent).toBe(paragraph);
    // Filed, it keeps the elements of its text as written until its tree comes.
    const asWritten = container.querySelector('.message-markdown-plain');
    rerender(<MarkdownContent content={paragraph} />);
    expect(container.querySelector('.message-markdown-plain')).toBe(asWritten);
    rerender(<MarkdownContent content={paragraph} streaming />);
    // Complete once another piece follows it, or the reply is filed.
    const followed = `${paragraph}\n\nNext.`;
    rerender(<MarkdownContent content={followed} streaming />);
    await revealAll();
    expect(container.querySelector('.message-markdown-plain')).toBeNull();
    expect(container.querySelector('p strong')?.textContent).toBe('each delta');
    unmount();
    expect(await pieced(followed, true)).toBe(whole(followed));
    expect(await pieced(paragraph)).toBe(whole(paragraph));
  });

  it('keeps the blocks after a long paragraph when its text as written gives way to its tree', async () => {
    // WebKit restyles a block's whole subtree when one after it comes or goes
    // (its `:last-child` changes): for a 1 MB paragraph a frame of 300 ms.
    const paragraph = makeParagraphReply(PARSE_LIMIT + 5000);
    const { container, rerender, unmount } = render(<MarkdownContent content={paragraph} streaming />);
    const group = container.querySelector('.message-markdown-group')!;
    const changes: MutationRecord[] = [];
    const observer = new MutationObserver((records) => changes.push(...records));
    observer.observe(group, { childList: true });
    rerender(<MarkdownContent content={paragraph} />);
    await revealAll();
    expect(container.querySelector('.message-markdown-plain')).toBeNull();
    expect(group.querySelector('p strong')?.textContent).toBe('each delta');
    changes.push(...observer.takeRecords());
    observer.disconnect();
    const elements = (nodes: NodeList) => [...nodes].filter((n) => n.nodeType === Node.ELEMENT_NODE);
    expect(changes.flatMap((r) => elements(r.removedNodes))).toEqual([]);
    expect(changes.filter((r) => r.nextSibling === null).flatMap((r) => elements(r.addedNodes))).toEqual([]);
    unmount();
  });

  it.each([
    ['a 650-row table', makeTableReply(650), 'table > tbody > tr', 650, 'Country 1City', 'Country 650City'],
    ['a 1,500-item list', makeListReply(1500), 'ol > li', 1500, 'item 1 with', 'item 1500 with'],
    ['a 150 KB paragraph', makeParagraphReply(150_000), 'p strong', 1073, 'Step 0 sends', 'That is all.'],
  ])('renders %s as Markdown, the same as a whole parse, from its end', async (_name, reply, selector, count, head, last) => {
    expect(reply.length).toBeGreaterThan(25_000);
    // One frame at a time.
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] });
    const { container, unmount } = render(<MarkdownContent content={reply} />);
    // As written until the parse comes, then the reply's end first.
    expect(container.querySelector('.message-markdown-plain')).not.toBeNull();
    await waitForTree(container);
    const partly = container.querySelectorAll(selector).length;
    expect(partly).toBeGreaterThan(0);
    expect(partly).toBeLessThan(count);
    expect(container.textContent).toContain(last);
    expect(container.textContent).not.toContain(head);
    if (selector === 'ol > li') {
      // A list shown from a later item counts from there.
      const list = container.querySelector('ol')!;
      expect(Number(list.getAttribute('start'))).toBe(count - list.children.length + 1);
    }
    await revealAll();
    expect(container.querySelectorAll(selector)).toHaveLength(count);
    expect(container.textContent).toContain(head);
    expect(container.textContent).not.toContain('**');
    expect(container.querySelector('ol')?.hasAttribute('start') ?? false).toBe(false);
    unmount();
    vi.useRealTimers();
    expect(await pieced(reply)).toBe(whole(reply));
  });

  it('cuts a long paragraph into runs only after a sentence or at a line break', async () => {
    const sentences = Array.from({ length: 600 }, (_, i) => `Sentence ${i} has **bold words, e.g. here** and \`code. x\` in it.`);
    const reply = `${sentences.join(' ')}\nA last line without an end`;
    const { container, unmount } = render(<MarkdownContent content={reply} />);
    await revealAll();
    const runs = [...container.querySelectorAll('p > .message-markdown-run')];
    expect(runs.length).toBeGreaterThan(3);
    for (const run of runs.slice(0, -1)) expect(run.textContent).toMatch(/in it\. $|\n$/);
    expect(runs.map((r) => r.textContent).join('')).toBe(container.querySelector('p')?.textContent);
    unmount();
    // As written (until its tree comes), its boxes end the same way, never at a mere blank.
    const boxes = textRuns(reply, true);
    expect(boxes.length).toBeGreaterThan(1);
    for (const box of boxes.slice(0, -1)) expect(box).toMatch(/in it\. $|\n$/);
    expect(boxes.join('')).toBe(reply);
  });

  // Sentences that start in lower case, as casual or machine-made text has
  // them, and text with no blank at all.
  const lowerCase = Array.from({ length: 6000 }, (_, i) => `delta ${i}. alpha beta gamma`).join(' ');
  const noBlank = '😀'.repeat(60_000);
  it.each([
    ['lower-case sentences', lowerCase, / $/],
    ['no blank', noBlank, /😀$/u],
  ])('cuts a long paragraph with %s where a box would grow past its limit', async (_name, text, ending) => {
    const boxes = textRuns(text, true);
    expect(boxes.join('')).toBe(text);
    expect(boxes.length).toBeGreaterThan(text.length / 20_000);
    for (const box of boxes) expect(box.length).toBeLessThanOrEqual(2 * 8192);
    // At a blank where there is one; never between the halves of a character.
    for (const box of boxes.slice(0, -1)) expect(box).toMatch(ending);
    const { container, unmount } = render(<MarkdownContent content={text} />);
    await revealAll();
    const runs = [...container.querySelectorAll('p > .message-markdown-run')].map((r) => r.textContent ?? '');
    expect(runs.join('')).toBe(text);
    expect(runs.length).toBeGreaterThan(text.length / 10_000);
    for (const run of runs) expect(run.length).toBeLessThanOrEqual(2 * 4000);
    for (const run of runs.slice(0, -1)) expect(run).toMatch(ending);
    unmount();
  });

});
