import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, waitFor } from '@testing-library/react';
import { LazyMarkdownContent } from '../src/components/LazyMarkdownContent';

afterEach(() => cleanup());

describe('LazyMarkdownContent', () => {
  it('shows the text as it is until the renderer has loaded, then renders it, at once from then on', async () => {
    const first = render(<LazyMarkdownContent content={'**bold** and `code`'} />);
    expect(first.container.textContent).toBe('**bold** and `code`');
    expect(first.container.querySelector('strong')).toBeNull();
    await waitFor(() => expect(first.container.querySelector('.message-markdown strong')?.textContent).toBe('bold'), {
      timeout: 15000,
    });

    const second = render(<LazyMarkdownContent content={'```json\n{"a": 1}\n```'} />);
    expect(second.container.querySelector('pre > code.hljs .hljs-attr')?.textContent).toBe('"a"');
  });
});
