import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/react';
import { MarkdownContent } from '../src/components/MarkdownContent';
import { installShell, removeShell } from './support/fakeShell';

afterEach(() => {
  cleanup();
  removeShell();
});

function md(content: string) {
  const { container } = render(<MarkdownContent content={content} />);
  return container.querySelector('.message-markdown') as HTMLElement;
}

describe('MarkdownContent', () => {
  it('highlights a fence marked json', () => {
    const root = md('```json\n{"a": [1, true, "x"]}\n```');
    const code = root.querySelector('pre > code')!;
    expect(code.classList.contains('hljs')).toBe(true);
    expect(code.classList.contains('language-json')).toBe(true);
    expect(code.querySelector('.hljs-attr')?.textContent).toBe('"a"');
    expect(code.querySelector('.hljs-literal')?.textContent).toBe('true');
    expect(code.textContent).toBe('{"a": [1, true, "x"]}\n');
  });

  it.each([
    ['an unmarked fence', '```\nconst x = 1; // "q"\n```'],
    ['a fence in a language outside the common set', '```cobol\nconst x = 1; // "q"\n```'],
  ])('leaves %s plain', (_name, source) => {
    const code = md(source).querySelector('pre > code')!;
    expect(code.children).toHaveLength(0);
    expect(code.textContent).toBe('const x = 1; // "q"\n');
  });

  it('shows raw HTML as text', () => {
    const root = md('Hello <b>bold</b> and <script>alert(1)</script>\n\n<div onclick="x()">block</div>');
    expect(root.querySelector('b')).toBeNull();
    expect(root.querySelector('script')).toBeNull();
    expect(root.querySelector('div[onclick]')).toBeNull();
    expect(root.textContent).toContain('<b>bold</b>');
    expect(root.textContent).toContain('<div onclick="x()">block</div>');
  });

  it.each([
    ['[x](javascript:alert(1))', ''],
    ['[x](vbscript:msgbox)', ''],
    ['[x](data:text/html,hi)', ''],
    ['[x](file:///etc/passwd)', ''],
    ['[x](https://example.com/a?b=1)', 'https://example.com/a?b=1'],
    ['[x](mailto:someone@example.com)', 'mailto:someone@example.com'],
    ['[x](relative/path)', 'relative/path'],
  ])('link %s gets the address %j', (source, href) => {
    expect(md(source).querySelector('a')!.getAttribute('href')).toBe(href);
  });

  it.each([
    ['![chart](https://host.example/leak?q=secret)', 'https://host.example/leak?q=secret', 'chart'],
    ['![](https://host.example/leak?q=secret)', 'https://host.example/leak?q=secret', 'https://host.example/leak?q=secret'],
    ['![alt](javascript:alert(1))', null, 'alt'],
    ['[![logo](https://host.example/l.png)](https://site.example/)', 'https://site.example/', 'logo'],
    ['<img src="https://host.example/x.png">', null, '<img src="https://host.example/x.png">'],
  ])('shows the image %s as a link, never loads it', (source, href, text) => {
    const root = md(source);
    expect(root.querySelector('img')).toBeNull();
    const links = root.querySelectorAll('a');
    expect(links.length).toBe(href === null ? 0 : 1);
    if (href !== null) {
      expect(links[0].getAttribute('href')).toBe(href);
      expect(links[0].hasAttribute('target')).toBe(false);
    }
    expect(root.textContent).toBe(text);
  });

  it('lets each block of text take the direction of its own text', () => {
    const root = md(
      [
        '# כותרת',
        '###### h6',
        'שלום **world** עולם',
        '- פריט\n  1. nested',
        '| א | b |\n|---|---|\n| 1 | ב |',
        '> ציטוט',
        '```\nקוד\n```',
      ].join('\n\n'),
    );
    const withDir = [...root.querySelectorAll('[dir]')].map((e) => `${e.tagName.toLowerCase()}:${e.getAttribute('dir')}`);
    expect(withDir).toEqual(['h1:auto', 'h6:auto', 'p:auto', 'li:auto', 'li:auto', 'th:auto', 'th:auto', 'td:auto', 'td:auto', 'p:auto']);
    // A block too long to parse is shown as written, and takes its own direction too.
    const plain = md(`${'שלום עולם '.repeat(3000)}`).querySelector('.message-markdown-plain');
    expect(plain?.getAttribute('dir')).toBe('auto');
  });

  // The indent of a numbered list must hold its longest number's marker.
  it.each([
    { what: 'nine items', text: listOf(1, 9), digits: null },
    { what: 'twelve items', text: listOf(1, 12), digits: '2' },
    { what: 'a hundred and twenty items', text: listOf(1, 120), digits: '3' },
    { what: 'a list counting from 998 to 1000', text: listOf(998, 3), digits: '4' },
  ])('a numbered list of $what says its numbers have $digits digits', ({ text, digits }) => {
    const list = md(text).querySelector('ol');
    expect(list?.getAttribute('data-marker-digits') ?? null).toBe(digits);
  });

  it('renders GitHub-flavoured Markdown', () => {
    const root = md('| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\n~~gone~~ www.example.com');
    expect(root.querySelectorAll('table td')).toHaveLength(2);
    expect(root.querySelector('input[type="checkbox"]')).not.toBeNull();
    expect(root.querySelector('del')?.textContent).toBe('gone');
    expect(root.querySelector('a')?.getAttribute('href')).toBe('http://www.example.com');
  });

  it('hands links to the shell\'s opener and never navigates the page', () => {
    const shell = installShell({});
    const root = md('[site](https://example.com/) and [rel](other/page)');
    const [web, relative] = [...root.querySelectorAll('a')];
    // Plain anchors: the page's click handler is the one way they open.
    for (const link of [web, relative]) {
      expect(link.hasAttribute('target')).toBe(false);
      expect(link.hasAttribute('rel')).toBe(false);
    }

    let reachedBody = 0;
    const onBody = () => (reachedBody += 1);
    document.body.addEventListener('click', onBody);
    try {
      expect(fireEvent.click(web)).toBe(false); // default prevented
      expect(fireEvent.click(relative)).toBe(false);
    } finally {
      document.body.removeEventListener('click', onBody);
    }
    // The opener alone decides what leaves: it refuses the relative address.
    expect(shell.opened).toEqual(['https://example.com/', 'other/page']);
    // Nothing above the reply handles the click a second time.
    expect(reachedBody).toBe(0);
  });

  it.each([
    ['HTTPS://Example.com/Path', 'HTTPS://Example.com/Path'],
    ['MAILTO:someone@example.com', 'MAILTO:someone@example.com'],
    // Kinds of address a reply cannot hold come out empty.
    ['tel:+4912345', ''],
    ['xmpp:someone@example.com', 'xmpp:someone@example.com'],
    ['javascript:alert(1)', ''],
  ])('hands %s to the opener as its link holds it', (address, opened) => {
    const shell = installShell({});
    const link = md(`[x](${address})`).querySelector('a')!;
    fireEvent.click(link);
    expect(shell.opened).toEqual([opened]);
  });

  it('keeps a footnote jump in the page', () => {
    const shell = installShell({});
    const root = md('Text[^1].\n\n[^1]: The note.');
    const jump = root.querySelector('a[href^="#"]')!;
    fireEvent.click(jump);
    expect(shell.opened).toEqual([]);
  });
});

function listOf(start: number, items: number): string {
  return Array.from({ length: items }, (_, i) => `${start + i}. item`).join('\n');
}
