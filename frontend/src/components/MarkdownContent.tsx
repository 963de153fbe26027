import { memo, type MouseEvent } from 'react';
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import rehypeHighlight from 'rehype-highlight';
import { openUrl } from '../lib/shell';

const EXTERNAL = /^(https?:|mailto:)/i;

// Links that can leave the page get target "_blank", so that they open in the
// system browser and never take the chat window away.
interface HastNode {
  type: string;
  tagName?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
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

const remarkPlugins = [remarkGfm];
const rehypePlugins = [rehypeHighlight, rehypeExternalLinks];

function onLinkClick(e: MouseEvent<HTMLDivElement>) {
  const anchor = (e.target as HTMLElement | null)?.closest?.('a');
  if (!anchor) return;
  const href = anchor.getAttribute('href') ?? '';
  // In-page jumps (footnotes) stay in the page; nothing else may navigate it.
  if (href.startsWith('#')) return;
  e.preventDefault();
  e.stopPropagation();
  if (EXTERNAL.test(href)) void openUrl(href).catch(() => {});
}

export interface MarkdownContentProps {
  content: string;
}

export const MarkdownContent = memo(function MarkdownContent({ content }: MarkdownContentProps) {
  return (
    <div className="message-markdown" onClick={onLinkClick}>
      <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins}>
        {content}
      </ReactMarkdown>
    </div>
  );
});
