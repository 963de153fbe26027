import {
  cloneElement,
  Fragment,
  memo,
  useEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent,
  type ReactElement,
  type ReactNode,
} from 'react';
import { jsx, jsxs } from 'react/jsx-runtime';
import ReactMarkdown, { type Components } from 'react-markdown';
import { toJsxRuntime } from 'hast-util-to-jsx-runtime';
import type { Nodes, Root } from 'hast';
import './MarkdownContent.css';
import { followLink } from '../lib/links';
import { fencedCode, groupPieces, splitGrowing, type MarkdownSplit } from '../lib/markdownSegments';
import { HIGHLIGHT_LIMIT, rehypePlugins, remarkPlugins } from '../lib/markdownHast';
import { cutAfter, leavesOf, planTree, type Leaf, type Part } from '../lib/hastParts';
import { cachedTree, parseMarkdown } from '../lib/markdownParser';
import { revealLater, useRevealFromEnd } from '../lib/reveal';

export { HIGHLIGHT_LIMIT };

// The elements a reply's tree becomes: every rendering of a tree (on the
// page's thread or from the worker's) goes through this one mapping.
export const markdownComponents: Components = {};

function toReact(tree: Nodes): ReactElement {
  return toJsxRuntime(tree, {
    Fragment,
    // The same mapping, typed by hast-util-to-jsx-runtime.
    components: markdownComponents as Parameters<typeof toJsxRuntime>[1]['components'],
    ignoreInvalidStyle: true,
    jsx,
    jsxs,
    passKeys: true,
    passNode: true,
  }) as ReactElement;
}

// A reply's link never navigates the window: it goes to the shell's opener,
// which decides whether it may leave (lib/links.ts).
function onLinkClick(e: MouseEvent<HTMLDivElement>) {
  const anchor = (e.target as HTMLElement | null)?.closest?.('a');
  if (!anchor) return;
  const href = anchor.getAttribute('href') ?? '';
  // In-page jumps (footnotes) stay in the page; nothing else may navigate it.
  if (href.startsWith('#')) return;
  e.preventDefault();
  e.stopPropagation();
  void followLink(href);
}

export interface MarkdownContentProps {
  content: string;
  // A reply still being streamed: its finished groups are contained.
  streaming?: boolean;
}

/** Renders Markdown exactly as react-markdown does for the whole text. */
export function MarkdownBlock({ content }: MarkdownContentProps) {
  return (
    <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={markdownComponents}>
      {content}
    </ReactMarkdown>
  );
}

// Pieces longer than this are not parsed on the page's thread: a parse costs
// 2 to 10 ms per 1,000 characters (a table's up to 30 in WebKit), and that of
// a paragraph grows faster than its length (seconds for 1 MB). A complete one
// is parsed by the worker and shown as written until its tree comes; a fenced
// code block shows as the code block it is, found without a parse. The piece
// that is still growing would be parsed again on every frame: it shows as
// written until it is complete (a piece follows it or the reply ends).
export const PARSE_LIMIT = 4_000;

// A long text in boxes, one for each run of about this many characters that
// ends after a line break. WebKit lays a text out again whole on every change
// (1.6 s for a 1 MB paragraph, 1 s for 1 MB of code), a box only when it
// changed; and runs that are done stay the same strings as the text grows. A
// line break at the end of a box ends its last line as it would in one text.
// Prose may also be cut after a sentence's end, which only moves where its
// line wraps; code never is, since a cut there would show a line break that
// the code does not have.
const RUN = 8192;
export function textRuns(text: string, prose: boolean): string[] {
  const runs: string[] = [];
  let at = 0;
  while (text.length - at > RUN) {
    const end = prose ? cutAfter(text, at + RUN) : text.indexOf('\n', at + RUN) + 1;
    if (end <= 0) break;
    runs.push(text.slice(at, end));
    at = end;
  }
  runs.push(text.slice(at));
  return runs;
}

// Shown from the end: a conversation opens there.
function RunBoxes({ text, prose }: { text: string; prose: boolean }) {
  const runs = useMemo(() => textRuns(text, prose), [text, prose]);
  const sizes = useMemo(() => runs.map((run) => run.length), [runs]);
  const first = useRevealFromEnd(sizes);
  const boxes: ReactNode[] = [];
  for (let i = first; i < runs.length; i++) boxes.push(<div key={i}>{runs[i]}</div>);
  return <>{boxes}</>;
}

function AsWritten({ content }: { content: string }) {
  return (
    <div className="message-markdown-plain" dir="auto">
      <RunBoxes text={content} prose />
    </div>
  );
}

// A parsed reply comes into the page in parts of about this many characters
// (its blocks; a long table's rows, a long list's items), a long paragraph in
// runs of about `run` characters ending after a sentence.
const PART_LIMITS = { piece: 2_000, run: 4_000 };

interface Plan {
  parts: Part[];
  sizes: number[];
}

// Kept with their trees, which the parser keeps for replies shown again, so
// that a reply shown again is not planned or turned into elements again.
const plans = new WeakMap<Root, Plan>();
const leafElements = new WeakMap<Leaf, ReactNode>();
const boxElements = new WeakMap<Part, ReactElement>();

function planOf(tree: Root): Plan {
  let plan = plans.get(tree);
  if (!plan) {
    const parts = planTree(tree, PART_LIMITS);
    plan = { parts, sizes: leavesOf(parts).map((leaf) => leaf.size) };
    plans.set(tree, plan);
  }
  return plan;
}

function leafElement(leaf: Leaf): ReactNode {
  let element = leafElements.get(leaf);
  if (element === undefined) {
    element = toReact({ type: 'root', children: leaf.nodes });
    // A run of a long paragraph is a box of its own, laid out on its own.
    if (leaf.run) element = <span className="message-markdown-run">{element}</span>;
    leafElements.set(leaf, element);
  }
  return element;
}

function boxElement(part: Part & { kind: 'box' }): ReactElement {
  let element = boxElements.get(part);
  if (element === undefined) {
    element = toReact(part.element);
    boxElements.set(part, element);
  }
  return element;
}

// The parts from leaf number `at.first` on (leaves counted in document order
// from `at.index`).
function renderParts(parts: Part[], at: { index: number; first: number }): ReactNode[] {
  const out: ReactNode[] = [];
  parts.forEach((part, i) => {
    if (part.kind === 'leaf') {
      if (at.index++ >= at.first) out.push(<Fragment key={i}>{leafElement(part)}</Fragment>);
      return;
    }
    const start = at.index;
    const children = renderParts(part.parts, at);
    if (children.length === 0) return;
    const props: Record<string, unknown> = {};
    // A numbered list shown from one of its later items counts from there.
    if (part.element.tagName === 'ol' && start < at.first) {
      let hidden = 0;
      for (const leaf of part.parts.slice(0, at.first - start)) {
        if (leaf.kind === 'leaf') hidden += leaf.nodes.filter((n) => n.type === 'element' && n.tagName === 'li').length;
      }
      props.start = Number(part.element.properties.start ?? 1) + hidden;
    }
    out.push(<Fragment key={i}>{cloneElement(boxElement(part), props, children)}</Fragment>);
  });
  return out;
}

/** A parsed reply (react-markdown's tree), shown from its end a part at a time. */
export function TreeContent({ tree }: { tree: Root }) {
  const plan = planOf(tree);
  const first = useRevealFromEnd(plan.sizes);
  return <>{renderParts(plan.parts, { index: 0, first })}</>;
}

interface MarkdownPieceProps {
  content: string;
  growing: boolean;
}

// A piece too long to parse here: as written while it grows, and once it is
// complete until the worker's tree comes, then that tree. A tree parsed
// before shows at once. The text as written keeps its elements from the
// stream to the filed reply: laying out a long text again costs seconds.
function LongPiece({ content, growing }: MarkdownPieceProps) {
  const [parsed, setParsed] = useState(() => {
    const tree = growing ? undefined : cachedTree(content);
    return tree ? { content, tree } : null;
  });
  const current = parsed?.content === content;
  useEffect(() => {
    if (growing || current) return;
    let live = true;
    let cancel = () => {};
    parseMarkdown(content).then(
      (tree) => {
        if (live) cancel = revealLater(Math.min(content.length, PART_LIMITS.run), () => setParsed({ content, tree }));
      },
      (e: unknown) => console.error('reply not parsed', e),
    );
    return () => {
      live = false;
      cancel();
    };
  }, [content, current, growing]);
  if (parsed && current && !growing) return <TreeContent tree={parsed.tree} />;
  return <AsWritten content={content} />;
}

const MarkdownPiece = memo(function MarkdownPiece({ content, growing }: MarkdownPieceProps) {
  if (content.length > PARSE_LIMIT) {
    const code = fencedCode(content);
    // The markup a parse gives for a block too long to highlight, but for
    // the run boxes. A shorter one is parsed: code costs little to parse and
    // highlight.
    if (code !== null && code.text.length > HIGHLIGHT_LIMIT) {
      return (
        <pre>
          <code className={code.lang === '' ? undefined : `language-${code.lang}`}>
            <RunBoxes text={code.text} prose={false} />
          </code>
        </pre>
      );
    }
    if (code === null) return <LongPiece content={content} growing={growing} />;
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
  const sizes = useMemo(() => groups.map((group) => group.reduce((sum, piece) => sum + piece.length, 0)), [groups]);
  // From the end: a conversation opens there.
  const first = useRevealFromEnd(sizes);
  const shown: ReactNode[] = [];
  for (let i = first; i < groups.length; i++) {
    shown.push(
      <PieceGroup key={i} pieces={groups[i]} first={i === 0} streaming={streaming} done={i < groups.length - 1} />,
    );
  }
  return (
    <div className="message-markdown" onClick={onLinkClick}>
      {shown}
    </div>
  );
});
