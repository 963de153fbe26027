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

// A link whose address starts on the line right after where the first part could end.
function addressAfterCut() {
  const text = atFirstCut('https://example.com/x) goes on');
  const cut = text.indexOf('\n', PARAGRAPH_PART);
  return `${text.slice(0, cut)} and [a link](${text.slice(cut)}`;
}

const separators = (text: string) =>
  (markdownToHast(text).tree.children[0] as { children: Nodes[] }).children.filter((n) => n.type === 'text' && n.value === '\n').length;

// Each rule of the cutter (src/lib/markdownHast.ts) is named before the
// cases that read wrong without it.
describe('a long paragraph read in parts', () => {
  it.each([
    ['ordinary lines', makeParagraphReply(100_000)],
    ['one line of lower-case sentences', makeLowerCaseReply(100_000)],
    ['no mark open: bold across a line break', withLines(600, 'and **bold that\ngoes on** here')],
    ['no mark open: code across a line break', withLines(600, 'and `code that\ngoes on` here')],
    ['no mark open: a link across a line break', withLines(600, 'and [a link that\ngoes on](https://example.com) here')],
    ["no mark open: a link's address on the line after a cut", addressAfterCut()],
    ['no mark open: bold opened early and closed 580 lines later', withLines(600, '', (i) => `Line ${i}${i === 10 ? ' **opens' : i === 590 ? ' closes**' : ''} is a plain line of some eighty characters in all.`)],
    ['no mark open: an opening mark never closed', withLines(600, 'a lone ** and a lone _ and [ and <')],
    ['no mark open: raw HTML across a line break', withLines(600, '<span\nclass="x">')],
    ['no mark open: literal marks in words and sums', withLines(600, 'snake_case and 5 * 3 and a < b and [1] and ~5 min')],
    ['no mark open: snake_case words throughout, and emphasis 120 lines long', withLines(600, '', (i) => `Line ${i} sets max_line_length${i === 300 ? ' and _this' : i === 420 ? ' until_ here' : ''} in the plain line of eighty chars.`)],
    ['no mark open: emphasis after a quote or an emoji, closed 120 lines later', withLines(800, '', (i) => `Line ${i} says${i === 300 ? ' "_this 😀_that' : i === 420 ? ' until_" here_' : ''} in the plain line of eighty chars.`)],
    ['no mark open: a lone tilde, and strikethrough 200 lines long', withLines(800, '', (i) => `Line ${i} takes${i === 100 ? ' ~5 min' : i === 300 ? ' ~20' : i === 500 ? ' min~ in all' : ''} in the plain line of eighty chars.`)],
    ['no stray bracket: a lone "[" and a link 200 lines long', withLines(800, '', (i) => `Line ${i} says${i === 100 ? ' [a lone one' : i === 200 ? ' [opens' : i === 400 ? ' closes](https://example.com/x)' : ''} in the plain line of eighty chars.`)],
    ['no hard break: hard line breaks', withLines(600, '', (i) => `Line ${i} is a plain line of some eighty characters that may break hard${i % 3 === 0 ? '  ' : i % 3 === 1 ? '\\' : ''}`)],
    ['no hard break: hard line breaks before CRLF', withLines(600, '', (i) => `Line ${i} is a plain line of some eighty characters that may break hard${i % 3 === 0 ? '  ' : i % 3 === 1 ? '\\' : ''}`).replaceAll('\n', '\r\n')],
    ['nothing starts: a heading underline', withLines(600, '\n===')],
    ['nothing starts: a table row under a line', withLines(600, '\n| a | b |\n|---|---|\n| 1 | 2 |')],
    ['nothing starts: a list under a line', withLines(600, '\n- item\n- item')],
    ['nothing starts: indented code under a line', withLines(600, '\n    code')],
    ['no definition: a link defined at its start and used throughout', `[docs]: https://example.com/docs\n${withLines(600, '', (i) => `Line ${i} points to [docs] as the plain line of some eighty characters.`)}`],
    ['no definition: a label with an escaped bracket', `[a\\]b]: https://example.com/docs\n${withLines(600, '', (i) => `Line ${i} points to [a\\]b] as the plain line of some eighty characters.`)}`],
    ['no definition: a label across a line break', `[my\ndocs]: https://example.com/docs\n${withLines(600, '', (i) => `Line ${i} points to [my docs] as the plain line of some eighty characters.`)}`],
    ['one paragraph: a long numbered list', makeListReply(1_500)],
    ['one paragraph: a long table', makeWideTableReply(600)],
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

  // A mark that nothing after it can pair with leaves the parts as they are.
  it.each(['a < b', '5 * 3', '[1]', '~5 min', 'a lone ` and no other', 'a lone [ here'])('is cut where it can be, also after %j', (odd) => {
    const text = withLines(1_000, odd);
    expect(separators(text)).toBeGreaterThan(text.length / PARAGRAPH_PART / 2);
  });

  it('is cut where it can be', () => {
    expect(separators(makeParagraphReply(100_000))).toBeGreaterThan(5);
    expect(separators(withLines(600, 'and **bold that\ngoes on** here'))).toBeGreaterThanOrEqual(3);
    expect(separators(withLines(600, '', (i) => `Line ${i} sets max_line_length and user_id2 in a plain line.`))).toBeGreaterThanOrEqual(3);
  });
});
