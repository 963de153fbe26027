// A long paragraph is read in parts; it must read as it does whole.
import { describe, expect, it } from 'vitest';
import type { Nodes } from 'hast';
import { markdownToHast, markdownToHastWhole, PARAGRAPH_PART } from '../src/lib/markdownHast';
import { makeListReply, makeLowerCaseReply, makeParagraphReply, makeWideTableReply } from '../bench/reply.mjs';

// A tree as it renders: adjacent texts joined.
function rendered(node: Nodes): unknown {
  if (!('children' in node)) return node;
  const children: Record<string, unknown>[] = [];
  for (const child of node.children) {
    const last = children.at(-1);
    if (child.type === 'text' && last?.type === 'text') last.value += child.value;
    else children.push(child.type === 'text' ? { ...child } : (rendered(child) as Record<string, unknown>));
  }
  return { ...node, children };
}

// `lines` lines of a paragraph, with `odd` in the middle of the 300th.
function withLines(lines: number, odd = '', line = (i: number) => `Line ${i} says **something** plain, as [a link](https://example.com/${i}) does.`) {
  const out = Array.from({ length: lines }, (_, i) => line(i));
  out[300] = `${out[300]} ${odd}`;
  return out.join('\n');
}

// Lines of a paragraph with `odd` as the line right after where its first part could end.
function atFirstCut(odd: string) {
  const line = (i: number) => `Line ${i} says **something** plain, as [a link](https://example.com/${i}) does.`;
  const out: string[] = [];
  let length = 0;
  for (let i = 0; length < 40_000; i++) {
    out.push(line(i));
    length += line(i).length + 1;
    if (length - 1 < PARAGRAPH_PART && length + line(i + 1).length >= PARAGRAPH_PART) {
      out.push(line(i + 1), odd);
      length += line(i + 1).length + odd.length + 2;
      i += 1;
    }
  }
  return out.join('\n');
}

const separators = (text: string) =>
  (markdownToHast(text).tree.children[0] as { children: Nodes[] }).children.filter((n) => n.type === 'text' && n.value === '\n').length;

describe('a long paragraph read in parts', () => {
  it.each([
    ['ordinary lines', makeParagraphReply(100_000)],
    ['one line of lower-case sentences', makeLowerCaseReply(100_000)],
    ['bold across a line break', withLines(600, 'and **bold that\ngoes on** here')],
    ['code across a line break', withLines(600, 'and `code that\ngoes on` here')],
    ['a link across a line break', withLines(600, 'and [a link that\ngoes on](https://example.com) here')],
    ['bold opened early and closed 580 lines later', withLines(600, '', (i) => `Line ${i}${i === 10 ? ' **opens' : i === 590 ? ' closes**' : ''} is a plain line of some eighty characters in all.`)],
    ['an opening mark never closed', withLines(600, 'a lone ** and a lone _ and [ and <')],
    ['hard line breaks', withLines(600, '', (i) => `Line ${i} is a plain line of some eighty characters that may break hard${i % 3 === 0 ? '  ' : i % 3 === 1 ? '\\' : ''}`)],
    ['raw HTML across a line break', withLines(600, '<span\nclass="x">')],
    ['a heading underline', withLines(600, '\n===')],
    ['a table row under a line', withLines(600, '\n| a | b |\n|---|---|\n| 1 | 2 |')],
    ['a list under a line', withLines(600, '\n- item\n- item')],
    ['indented code under a line', withLines(600, '\n    code')],
    ['literal marks in words and sums', withLines(600, 'snake_case and 5 * 3 and a < b')],
    ['snake_case words throughout, and emphasis 120 lines long', withLines(600, '', (i) => `Line ${i} sets max_line_length${i === 300 ? ' and _this' : i === 420 ? ' until_ here' : ''} in the plain line of eighty chars.`)],
    ['a link defined at its start and used throughout', `[docs]: https://example.com/docs\n${withLines(600, '', (i) => `Line ${i} points to [docs] as the plain line of some eighty characters.`)}`],
    ['a long numbered list', makeListReply(1_500)],
    ['a long table', makeWideTableReply(600)],
  ])('reads %s as it does whole', (_name, text) => {
    expect(text.length).toBeGreaterThan(32_000);
    expect(rendered(markdownToHast(text).tree)).toEqual(rendered(markdownToHastWhole(text).tree));
  });

  it.each([
    ['a heading underline', '==='],
    ['a thematic break', '---'],
    ['a table row', '|---|---|'],
    ['a list item', '- item'],
    ['a numbered item', '2. item'],
    ['a quote', '> quoted'],
    ['a heading', '# heading'],
    ['indented code', '    code'],
    ['a fence', '```'],
    ['an HTML block', '<div>'],
  ])('reads %s right where a part could end as it does whole', (_name, odd) => {
    const text = atFirstCut(odd);
    expect(text.slice(text.indexOf('\n', PARAGRAPH_PART) + 1).startsWith(`${odd}\n`)).toBe(true);
    expect(rendered(markdownToHast(text).tree)).toEqual(rendered(markdownToHastWhole(text).tree));
  });

  it('is cut where it can be', () => {
    expect(separators(makeParagraphReply(100_000))).toBeGreaterThan(5);
    expect(separators(withLines(600, 'and **bold that\ngoes on** here'))).toBeGreaterThanOrEqual(3);
    expect(separators(withLines(600, '', (i) => `Line ${i} sets max_line_length and user_id2 in a plain line.`))).toBeGreaterThanOrEqual(3);
  });
});
