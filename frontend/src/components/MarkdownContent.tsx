import { Fragment, memo, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import ReactMarkdown, { defaultUrlTransform } from 'react-markdown';
import rehypeHighlight from 'rehype-highlight';
import './MarkdownContent.css';
import { openUrl } from '../lib/shell';
import { fencedCode, groupPieces, splitGrowing, type MarkdownSplit } from '../lib/markdownSegments';
import { remarkGfm } from '../lib/remarkGfm';

const EXTERNAL = /^(https?:|mailto:)/i;
const SCHEME = /^[a-z][a-z0-9+.-]*:/i;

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

// Each block of text takes the direction of its own text, so that a
// right-to-left reply reads right to left and a left-to-right one is as it was.
const OWN_DIRECTION = new Set(['p', 'li', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'th', 'td']);

function setOwnDirection(node: HastNode) {
  if (node.type === 'element' && OWN_DIRECTION.has(node.tagName!)) node.properties = { ...node.properties, dir: 'auto' };
  node.children?.forEach(setOwnDirection);
}

function rehypeOwnDirection() {
  return (tree: HastNode) => setOwnDirection(tree);
}

// Code longer than this (in characters) is not highlighted: highlighting
// costs about 1 ms per 1,000 characters and makes a node of every token,
// which React and the browser then pay for again.
export const HIGHLIGHT_LIMIT = 20_000;

function textLength(node: HastNode): number {
  if (node.type === 'text') return node.value?.length ?? 0;
  return (node.children ?? []).reduce((sum, child) => sum + textLength(child), 0);
}

// react-markdown builds a new processor on every render, and the highlighter
// registers and compiles its 37 grammars each time it is attached. One
// transformer, made once with the default options, serves every render. It
// looks only at code inside a pre, so a long block is hidden from it as a pre
// of another name for the time it runs.
const highlightTransformer = rehypeHighlight();
function rehypeHighlightOnce() {
  return (tree: HastNode, file: Parameters<typeof highlightTransformer>[1]) => {
    const hidden: HastNode[] = [];
    const hide = (node: HastNode) => {
      if (node.type === 'element' && node.tagName === 'pre') {
        if (textLength(node) > HIGHLIGHT_LIMIT) {
          node.tagName = 'pre-unhighlighted';
          hidden.push(node);
        }
        return;
      }
      node.children?.forEach(hide);
    };
    hide(tree);
    highlightTransformer(tree as Parameters<typeof highlightTransformer>[0], file);
    for (const node of hidden) node.tagName = 'pre';
  };
}

const remarkPlugins = [remarkGfm];
const rehypePlugins = [rehypeHighlightOnce, rehypeImagesAsLinks, rehypeOwnDirection];

// The one way a reply's link leaves the page: web and mail addresses go to
// the system's handler through the shell; the window itself never navigates.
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
  // A reply still being streamed: its finished groups are contained.
  streaming?: boolean;
}

/** Renders Markdown exactly as react-markdown does for the whole text. */
export function MarkdownBlock({ content }: MarkdownContentProps) {
  return (
    <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins}>
      {content}
    </ReactMarkdown>
  );
}

// Pieces longer than this are not parsed: a parse costs 2 to 10 ms per
// 1,000 characters, and that of a paragraph grows faster than its length
// (seconds for 1 MB). Such a piece shows its text as written; a fenced code
// block shows as the code block it is, found without a parse. The piece that
// is still growing is parsed again on every frame, so for it the limit is
// lower: it shows as written until it is complete (a piece follows it or the
// reply ends).
export const PLAIN_LIMIT = 25_000;
export const GROWING_LIMIT = 10_000;

// A long text in boxes, one for each run of about this many characters that
// ends after a line break. WebKit lays a text out again whole on every change
// (1.6 s for a 1 MB paragraph, 1 s for 1 MB of code), a box only when it
// changed; and runs that are done stay the same strings as the text grows. A
// line break at the end of a box ends its last line as it would in one text.
// Prose may also be cut at a space where no line break comes within twice as
// many, which only moves where its line wraps; code never is, since a cut
// there would show a line break that the code does not have.
const RUN = 8192;
function textRuns(text: string, cutAtSpaces: boolean): string[] {
  const runs: string[] = [];
  let at = 0;
  while (text.length - at > RUN) {
    let end = text.indexOf('\n', at + RUN);
    if (cutAtSpaces && (end < 0 || end > at + 2 * RUN)) {
      const space = text.indexOf(' ', at + RUN);
      if (space >= 0 && (end < 0 || space < end)) end = space;
    }
    if (end < 0) break;
    runs.push(text.slice(at, end + 1));
    at = end + 1;
  }
  runs.push(text.slice(at));
  return runs;
}

function runBoxes(text: string, cutAtSpaces: boolean) {
  return textRuns(text, cutAtSpaces).map((run, i) => <div key={i}>{run}</div>);
}

interface MarkdownPieceProps {
  content: string;
  growing: boolean;
}

const MarkdownPiece = memo(function MarkdownPiece({ content, growing }: MarkdownPieceProps) {
  if (content.length > GROWING_LIMIT) {
    const code = fencedCode(content);
    // The markup a parse gives for a block too long to highlight, but for
    // the run boxes. A shorter one is parsed: code costs little to parse and
    // highlight.
    if (code !== null && code.text.length > HIGHLIGHT_LIMIT) {
      return (
        <pre>
          <code className={code.lang === '' ? undefined : `language-${code.lang}`}>{runBoxes(code.text, false)}</code>
        </pre>
      );
    }
    if (code === null && (growing || content.length > PLAIN_LIMIT)) {
      return (
        <div className="message-markdown-plain" dir="auto">
          {runBoxes(content, true)}
        </div>
      );
    }
  }
  return <MarkdownBlock content={content} />;
});

// Pieces go into groups, so that for each delta of a long reply neither React
// nor the browser walks every piece: a group whose pieces are unchanged is
// skipped whole. The boxes have no margins, padding or borders, and each
// group after the first starts with a paragraph, whose top margin is zero:
// the distances between blocks stay what they are without groups, also where
// a group keeps its blocks' margins inside.
const GROUP_SIZE = 16;

interface PieceGroupProps {
  pieces: string[];
  first: boolean;
  streaming: boolean;
  done: boolean;
}

const PieceGroup = memo(
  function PieceGroup({ pieces, first, streaming, done }: PieceGroupProps) {
    const ref = useRef<HTMLDivElement>(null);
    const [fits, setFits] = useState(false);
    // A finished group is contained a frame after it was laid out whole, so
    // that the browser knows its size when it skips it. Containment would
    // clip whatever reaches past the group (a table wider than the reply)
    // instead of letting the reply scroll sideways: such a group stays as is.
    useEffect(() => {
      if (!streaming || !done) return;
      const frame = requestAnimationFrame(() => {
        const group = ref.current;
        if (group) setFits(group.scrollWidth <= group.clientWidth);
      });
      return () => cancelAnimationFrame(frame);
    }, [streaming, done]);
    let className = 'message-markdown-group';
    if (streaming) className += ' message-markdown-group--streaming';
    if (streaming && done && fits) className += ' message-markdown-group--done';
    return (
      <div className={className} ref={ref}>
        {pieces.map((piece, i) => (
          <Fragment key={i}>
            {(i > 0 || !first) && '\n'}
            <MarkdownPiece content={piece} growing={streaming && !done && i === pieces.length - 1} />
          </Fragment>
        ))}
      </div>
    );
  },
  (a, b) =>
    a.first === b.first &&
    a.streaming === b.streaming &&
    a.done === b.done &&
    a.pieces.length === b.pieces.length &&
    a.pieces.every((p, i) => p === b.pieces[i]),
);

// Each delta of a streamed reply carries the whole text so far; rendering it
// in independent pieces lets every piece but the growing last one be reused.
// The newline between pieces is the one that separates block elements in a
// whole rendering, so the markup is the same but for the group boxes.
export const MarkdownContent = memo(function MarkdownContent({ content, streaming = false }: MarkdownContentProps) {
  const split = useRef<MarkdownSplit | null>(null);
  const groups = useMemo(
    () => groupPieces((split.current = splitGrowing(split.current, content)).pieces, GROUP_SIZE),
    [content],
  );
  return (
    <div className="message-markdown" onClick={onLinkClick}>
      {groups.map((group, i) => (
        <PieceGroup key={i} pieces={group} first={i === 0} streaming={streaming} done={i < groups.length - 1} />
      ))}
    </div>
  );
});
