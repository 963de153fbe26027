import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { MarkdownContent } from '../src/components/MarkdownContent';

afterEach(cleanup);

// The style sheet takes the top margin off a reply's first block with this
// selector; the window test measures it on markup of this shape.
const FIRST_BLOCK = '.message-markdown > .message-markdown-group:first-child > :first-child';

describe('the first block of a reply', () => {
  const long = Array.from({ length: 40 }, (_, i) => `段落 ${i}`).join('\n\n');
  it.each([
    ['## 标题\n\n正文', 'H2'],
    ['# 标题', 'H1'],
    ['- 一\n- 二', 'UL'],
    ['1. 一', 'OL'],
    ['```js\nlet a = 1;\n```', 'PRE'],
    ['> 引用', 'BLOCKQUOTE'],
    ['| a |\n| - |\n| 1 |', 'TABLE'],
    ['正文', 'P'],
    [`### 很长的回复\n\n${long}`, 'H3'],
  ])('%j is the one block the style rule picks', (source, tag) => {
    for (const streaming of [false, true]) {
      const { container, unmount } = render(<MarkdownContent content={source} streaming={streaming} />);
      const picked = [...container.querySelectorAll(FIRST_BLOCK)];
      expect(picked.map((e) => e.tagName)).toEqual([tag]);
      expect(picked[0]).toBe(container.querySelector('.message-markdown')!.querySelector('h1, h2, h3, ul, ol, pre, blockquote, table, p'));
      unmount();
    }
  });
});
