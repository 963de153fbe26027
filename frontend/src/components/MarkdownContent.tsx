import { Fragment, memo, useMemo, type MouseEvent } from 'react';
import ReactMarkdown, { defaultUrlTransform } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import rehypeHighlight from 'rehype-highlight';
import { openUrl } from '../lib/shell';
import { splitMarkdown } from '../lib/markdownSegments';

const EXTERNAL = /^(https?:|mailto:)/i;
const SCHEME = /^[a-z][a-z0-9+.-]*:/i;

// Links that can leave the page get target "_blank", so that they open in the
// system browser and never take the chat window away.
interface HastNode {
  type: string;
  tagName?: string;
  value?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

// A reply never makes the window fetch anything: an image becomes a link to
// its address, shown by its alt text (or the address), or plain text inside a
// link of its own.
function imagesToLinks(node: HastNode, insideLink: boolean) {
  const children = node.children;
  if (!children) return;
  const inLink = insideLink || (node.type === 'element' && node.tagName === 'a');
  for (let i = 0; i < children.length; i++) {
    const child = children[i];
    if (child.type === 'element' && child.tagName === 'img') {
      const raw = typeof child.properties?.src === 'string' ? child.properties.src : '';
      const src = defaultUrlTransform(raw);
      const alt = typeof child.properties?.alt === 'string' ? child.properties.alt : '';
      const label: HastNode = { type: 'text', value: alt !== '' ? alt : raw };
      children[i] =
        inLink || src === ''
          ? label
          : { type: 'element', tagName: 'a', properties: { href: src }, children: [label] };
    } else {
      imagesToLinks(child, inLink);
    }
  }
}

function rehypeImagesAsLinks() {
  return (tree: HastNode) => imagesToLinks(tree, false);
}

function markExternalLinks(node: HastNode) {
  if (node.type === 'element' && node.tagName === 'a' && node.properties) {
    const href = node.properties.href;
    if (typeof href === 'string' && EXTERNAL.test(href)) {
      node.properties.target = '_blank';
      node.properties.rel = ['noopener', 'noreferrer'];
    }
  }
  if (node.children) for (const child of node.children) markExternalLinks(child);
}

function rehypeExternalLinks() {
  return (tree: HastNode) => markExternalLinks(tree);
}

// react-markdown builds a new processor on every render, and the highlighter
// registers and compiles its 37 grammars each time it is attached. One
// transformer, made once with the default options, serves every render.
const highlightTransformer = rehypeHighlight();
function rehypeHighlightOnce() {
  return highlightTransformer;
}

const remarkPlugins = [remarkGfm];
const rehypePlugins = [rehypeHighlightOnce, rehypeImagesAsLinks, rehypeExternalLinks];

function onLinkClick(e: MouseEvent<HTMLDivElement>) {
  const anchor = (e.target as HTMLElement | null)?.closest?.('a');
  if (!anchor) return;
  const href = anchor.getAttribute('href') ?? '';
  // In-page jumps (footnotes) stay in the page; nothing else may navigate it.
  if (href.startsWith('#')) return;
  e.preventDefault();
  e.stopPropagation();
  // Schemes are case-insensitive; the opener is handed the usual lower case.
  if (EXTERNAL.test(href)) {
    const url = href.replace(SCHEME, (scheme) => scheme.toLowerCase());
    void openUrl(url).catch((err: unknown) => console.error('link not opened', url, err));
  }
}

export interface MarkdownContentProps {
  content: string;
}

/** Renders Markdown exactly as react-markdown does for the whole text. */
export function MarkdownBlock({ content }: MarkdownContentProps) {
  return (
    <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins}>
      {content}
    </ReactMarkdown>
  );
}

const MarkdownPiece = memo(MarkdownBlock);

// Each delta of a streamed reply carries the whole text so far; rendering it
// in independent pieces lets every piece but the growing last one be reused.
// The newline between pieces is the one that separates block elements in a
// whole rendering, so the markup is the same.
export const MarkdownContent = memo(function MarkdownContent({ content }: MarkdownContentProps) {
  const pieces = useMemo(() => splitMarkdown(content), [content]);
  return (
    <div className="message-markdown" onClick={onLinkClick}>
      {pieces.map((piece, i) => (
        <Fragment key={i}>
          {i > 0 && '\n'}
          <MarkdownPiece content={piece} />
        </Fragment>
      ))}
    </div>
  );
});
