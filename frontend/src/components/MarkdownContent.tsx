import {
  Children,
  cloneElement,
  Fragment,
  isValidElement,
  memo,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent,
  type ReactElement,
  type ReactNode,
} from 'react';
import { jsx, jsxs } from 'react/jsx-runtime';
import type { Components } from 'react-markdown';
import { toJsxRuntime } from 'hast-util-to-jsx-runtime';
import type { Nodes, Root } from 'hast';
import './MarkdownContent.css';
import { flowChanged, flowRef } from '../lib/flow';
import { followLink } from '../lib/links';
import { fencedCode, groupPieces, hasPrefix, splitGrowing, type MarkdownSplit } from '../lib/markdownSegments';
import { HIGHLIGHT_LIMIT, markdownToHast, type Parsed } from '../lib/markdownHast';
import { cutAfter, leavesOf, planTree, RUN_SLACK, type Leaf, type Part } from '../lib/hastParts';
import { cachedTree, keepTree, parseMarkdown, prepareParser } from '../lib/markdownParser';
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

// Pieces longer than this are not parsed on the page's thread: a parse costs
// 2 to 10 ms per 1,000 characters (a table's up to 30 in WebKit), about 3 s
// for a 1 MB paragraph read in parts (lib/markdownHast.ts). The worker
// parses them, also while they grow: the newest text each time its last
// parse is done, the last tree shown meanwhile with what came after its text
// as written. A fenced code block too long to highlight shows as the code
// block it is, found without a parse.
export const PARSE_LIMIT = 4_000;

// A long text in boxes, one for each run of about this many characters that
// ends after a line break. WebKit lays a text out again whole on every change
// (1.6 s for a 1 MB paragraph, 1 s for 1 MB of code), a box only when it
// changed; and runs that are done stay the same strings as the text grows. A
// line break at the end of a box ends its last line as it would in one text.
// Prose may also be cut after a sentence's end, or where a box would grow
// past twice the run at a blank or any character, which only moves where its
// line wraps; code never is, since a cut there would show a line break that
// the code does not have.
const RUN = 8192;
export function textRuns(text: string, prose: boolean, from: string[] = []): string[] {
  const runs = from.slice();
  let at = runs.reduce((sum, run) => sum + run.length, 0);
  while (text.length - at > RUN) {
    const end = prose ? cutAfter(text, at + RUN, at + RUN * RUN_SLACK) : text.indexOf('\n', at + RUN) + 1;
    if (end <= 0) break;
    runs.push(text.slice(at, end));
    at = end;
  }
  runs.push(text.slice(at));
  return runs;
}

// The runs of a text that extends the one before: all but its last two runs
// stay (where a run ends depends only on what follows it up to the next), so
// the cost follows the growth, not the length.
function useTextRuns(text: string, prose: boolean): string[] {
  const last = useRef<{ text: string; prose: boolean; runs: string[] } | null>(null);
  return useMemo(() => {
    const before = last.current;
    const kept = before !== null && before.prose === prose && hasPrefix(text, before.text) ? before.runs.slice(0, -2) : [];
    const runs = textRuns(text, prose, kept);
    last.current = { text, prose, runs };
    return runs;
  }, [text, prose]);
}

// Blanks that "pre-wrap" shows but "pre-line" would collapse: a tab, two in
// a row, one at the start of a line or before a line break (a blank at the
// box's very end shows the same either way).
const KEPT_BLANKS = /[\t\r\f]| {2}| \n|\n |^ /;

// A box of prose whose blanks "pre-line" shows as "pre-wrap" does is laid
// out with it: WebKit lays out such text several times faster. Its text
// flows on from the box before it (lib/flow.ts).
const ProseBox = memo(function ProseBox({ text }: { text: string }) {
  const box = useRef<HTMLDivElement | null>(null);
  const [ref] = useState(() => {
    const flow = flowRef();
    return (node: HTMLDivElement | null) => {
      box.current = node;
      flow(node);
    };
  });
  useLayoutEffect(() => flowChanged(box.current), [text]);
  return (
    <div className={KEPT_BLANKS.test(text) ? undefined : 'message-markdown-lines'} ref={ref}>
      {text}
    </div>
  );
});

// Shown from the end: a conversation opens there. `from`: where in the text
// the boxes start (what comes before is shown otherwise); boxes are cut and
// keyed from the text's start, so that the boxes after `from` stay as they
// were when it moves.
function RunBoxes({ text, prose, from = 0 }: { text: string; prose: boolean; from?: number }) {
  const runs = useTextRuns(text, prose);
  const sizes = useMemo(() => {
    let at = 0;
    return runs.map((run) => {
      at += run.length;
      return at <= from ? 0 : Math.min(run.length, at - from);
    });
  }, [runs, from]);
  const shownFrom = useRevealFromEnd(sizes);
  const boxes: ReactNode[] = [];
  let at = 0;
  for (let i = 0; i < runs.length; i++) {
    const start = at;
    at += runs[i].length;
    if (i < shownFrom || at <= from) continue;
    const text = start < from ? runs[i].slice(from - start) : runs[i];
    boxes.push(prose ? <ProseBox key={i} text={text} /> : <div key={i}>{text}</div>);
  }
  return <>{boxes}</>;
}

function AsWritten({ content, from = 0 }: { content: string; from?: number }) {
  return (
    <div className="message-markdown-plain" dir="auto">
      <RunBoxes text={content} prose from={from} />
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
const leafKeys = new WeakMap<Leaf, string>();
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

// What a leaf shows, as text: two leaves with the same key render the same.
function leafKey(leaf: Leaf): string {
  let key = leafKeys.get(leaf);
  if (key === undefined) {
    key = (leaf.run ? 'r' : 'b') + JSON.stringify(leaf.nodes);
    leafKeys.set(leaf, key);
  }
  return key;
}

// The elements of the leaves of the tree shown last, by key: the next tree of
// a growing piece repeats most of them, and the same element is one React
// and the browser pass over.
type Known = Map<string, ReactNode>;

function leafElement(leaf: Leaf, known: Known | null): ReactNode {
  let element = leafElements.get(leaf);
  if (element === undefined) {
    element = known?.get(leafKey(leaf));
    if (element === undefined) {
      element = toReact({ type: 'root', children: leaf.nodes });
      // A run of a long paragraph is a box of its own, laid out on its own,
      // whose text flows on from the run before it (lib/flow.ts).
      if (leaf.run) {
        element = (
          <span className="message-markdown-run" ref={flowRef()}>
            {element}
          </span>
        );
      }
    }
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

// The leaves shown: those before `floor` and those from `first` on (leaves
// counted in document order from `index`); the ones between wait their turn.
interface Visible {
  index: number;
  floor: number;
  first: number;
}

const isShown = (at: Visible, index: number) => index < at.floor || index >= at.first;

// The number of list items among `parts`.
function itemCount(parts: Part[]): number {
  let items = 0;
  for (const part of parts) {
    if (part.kind === 'leaf') items += part.nodes.filter((n) => n.type === 'element' && n.tagName === 'li').length;
  }
  return items;
}

// A leaf's element with its first list item numbered `value`.
function numberedFrom(element: ReactNode, value: number): ReactNode {
  if (!isValidElement<{ children?: ReactNode }>(element)) return element;
  const children = Children.toArray(element.props.children);
  const at = children.findIndex((child) => isValidElement(child) && child.type === 'li');
  if (at < 0) return element;
  children[at] = cloneElement(children[at] as ReactElement<{ value?: number }>, { value });
  return cloneElement(element, {}, ...children);
}

// The parts shown, from `at` on.
function renderParts(parts: Part[], at: Visible, known: Known | null): ReactNode[] {
  const out: ReactNode[] = [];
  parts.forEach((part, i) => {
    if (part.kind === 'leaf') {
      if (isShown(at, at.index++)) out.push(<Fragment key={i}>{leafElement(part, known)}</Fragment>);
      return;
    }
    const start = at.index;
    const children = renderParts(part.parts, at, known);
    if (children.length === 0) return;
    const props: Record<string, unknown> = {};
    // A numbered list with items waiting counts on from them: from its
    // first item shown when they are its first, else from its first item
    // after them.
    if (part.element.tagName === 'ol' && at.floor < at.first && start < at.first && at.first < at.index) {
      const base = Number(part.element.properties.start ?? 1);
      const hidden = part.parts.slice(0, at.first - start);
      if (start >= at.floor) {
        props.start = base + itemCount(hidden);
      } else {
        const after = at.floor - start;
        const leaf = part.parts[at.first - start];
        if (leaf.kind === 'leaf' && after < children.length) {
          children[after] = (
            <Fragment key={at.first - start}>{numberedFrom(leafElement(leaf, known), base + itemCount(hidden))}</Fragment>
          );
        }
      }
    }
    out.push(<Fragment key={i}>{cloneElement(boxElement(part), props, children)}</Fragment>);
  });
  return out;
}

// Whether two lists of nodes are the same, compared without making text of
// them: a newer tree of a growing piece repeats most leaves of the one before.
function sameNodes(a: readonly Nodes[], b: readonly Nodes[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x.type !== y.type) return false;
    if ('value' in x && x.value !== (y as typeof x).value) return false;
    if (x.type === 'element') {
      const e = y as typeof x;
      if (x.tagName !== e.tagName || !sameProperties(x.properties, e.properties)) return false;
    }
    if ('children' in x && !sameNodes(x.children, (y as typeof x).children)) return false;
  }
  return true;
}

function sameProperties(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => {
    const x = a[key];
    const y = b[key];
    return Array.isArray(x) && Array.isArray(y) ? x.length === y.length && x.every((v, i) => v === y[i]) : x === y;
  });
}

// How many leaves at the start of `plan` equal those at the start of
// `before`; they take over the elements of the leaves they equal.
function adoptPrefix(plan: Plan, before: Plan): number {
  const now = leavesOf(plan.parts);
  const then = leavesOf(before.parts);
  const end = Math.min(now.length, then.length);
  let n = 0;
  while (n < end && now[n].size === then[n].size && now[n].run === then[n].run && sameNodes(now[n].nodes, then[n].nodes)) {
    const element = leafElements.get(then[n]);
    if (element !== undefined && !leafElements.has(now[n])) leafElements.set(now[n], element);
    n += 1;
  }
  return n;
}

/**
 * A parsed reply (react-markdown's tree), shown from its end a part at a
 * time. A new `generation` (a growing piece's tree that brings much at
 * once) comes in from its end again, while the leaves it shares at its start
 * with the tree shown before stay as they are.
 */
export function TreeContent({ tree, generation = 0 }: { tree: Root; generation?: number }) {
  const plan = planOf(tree);
  // The tree shown before and what of it showed; once a newer one comes (a
  // growing piece's), how many leaves at its start it shares with it and
  // the elements of the other leaves of the one before by key, found once
  // for that newer tree.
  const before = useRef<{ tree: Root; plan: Plan; floor: number; first: number } | null>(null);
  const kept = useRef({ generation, floor: 0 });
  const newer = useRef<{ tree: Root; shared: number; known: Known | null } | null>(null);
  const old = before.current;
  if (old !== null && old.tree !== tree && newer.current?.tree !== tree) {
    const shared = adoptPrefix(plan, old.plan);
    const map: Known = new Map();
    const leaves = leavesOf(old.plan.parts);
    for (let i = shared; i < leaves.length; i++) {
      const element = leafElements.get(leaves[i]);
      if (element !== undefined) map.set(leafKey(leaves[i]), element);
    }
    newer.current = { tree, shared, known: map.size > 0 ? map : null };
  }
  const fresh = old !== null && old.tree !== tree ? newer.current : null;
  if (kept.current.generation !== generation) {
    // The leaves shown whole before: all of them once the last reveal was done.
    const shownBefore = old === null ? 0 : old.first <= old.floor ? Infinity : old.floor;
    kept.current = { generation, floor: Math.min(fresh?.shared ?? 0, shownBefore) };
  }
  const floor = kept.current.floor;
  const first = useRevealFromEnd(plan.sizes, generation, floor);
  const out = renderParts(plan.parts, { index: 0, floor, first }, fresh?.known ?? null);
  useEffect(() => {
    before.current = { tree, plan, floor, first };
    newer.current = null;
  });
  return <>{out}</>;
}


// Characters a newer tree of a growing piece may bring at once (see ParsedPiece).
const FRESH_LIMIT = 16_000;

interface Shown {
  text: string;
  parsed: Parsed;
}

// Of the trees at hand, the one of the longest text that `content` starts with.
function latestFor(content: string, candidates: (Shown | null)[]): Shown | null {
  let best: Shown | null = null;
  for (const c of candidates) {
    if (c !== null && (best === null || c.text.length > best.text.length) && hasPrefix(content, c.text)) best = c;
  }
  return best;
}

interface ParsedPieceProps {
  content: string;
  growing: boolean;
  // Parsed on this thread (short enough), else by the worker.
  here: boolean;
}

// A piece rendered from its tree: parsed on the page when it is short, else
// by the worker, while it grows too. A piece that grows past what is parsed
// here keeps its last tree until the worker's comes, so that it never falls
// back to its text as written; what came after a tree's text shows after it
// as written. Only a piece with no tree yet shows as written whole.
function ParsedPiece({ content, growing, here }: ParsedPieceProps) {
  const hereParsed = useMemo(() => (here ? markdownToHast(content) : null), [here, content]);
  const [fromWorker, setFromWorker] = useState<Shown | null>(() => {
    if (here || growing) return null;
    const tree = cachedTree(content);
    return tree ? { text: content, parsed: { tree, nodes: 0 } } : null;
  });
  const shownLast = useRef<Shown | null>(null);
  const shown = hereParsed ? { text: content, parsed: hereParsed } : latestFor(content, [fromWorker, shownLast.current]);
  useEffect(() => {
    if (shown !== null) shownLast.current = shown;
  });

  // One parse in flight; when it is shown, the newest text is parsed next.
  const mounted = useRef(false);
  const parsing = useRef(false);
  const cancel = useRef(() => {});
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      parsing.current = false;
      cancel.current();
    };
  }, []);
  const current = fromWorker !== null && fromWorker.text === content;
  // A short piece that grows may soon need the worker.
  const soonLong = here && growing && content.length > PARSE_LIMIT / 2;
  useEffect(() => {
    if (soonLong) prepareParser();
  }, [soonLong]);
  useEffect(() => {
    // The last growing step's tree is that of the whole piece: kept as such.
    if (current && !growing && fromWorker.parsed.nodes > 0) keepTree(content, fromWorker.parsed);
    if (here || current || parsing.current) return;
    parsing.current = true;
    const text = content;
    parseMarkdown(text, !growing).then(
      (parsed) => {
        if (!mounted.current) return;
        cancel.current = revealLater(Math.min(text.length, PART_LIMITS.run), () => {
          parsing.current = false;
          setFromWorker({ text, parsed });
        });
      },
      (e: unknown) => {
        parsing.current = false;
        console.error('reply not parsed', e);
      },
    );
  }, [content, current, fromWorker, growing, here]);

  // A tree that brings much more than the one before comes in anew from its
  // end, a part per frame, instead of all its new parts in one frame; what
  // it shares at its start with the tree shown before stays on screen.
  const generation = useRef({ text: '', count: 0 });
  if (shown !== null && shown.text !== generation.current.text) {
    if (shown.text.length - generation.current.text.length > FRESH_LIMIT) generation.current.count += 1;
    generation.current.text = shown.text;
  }

  // The text as written keeps its boxes when a tree comes to show before it.
  const parsedUpTo = shown?.text.length ?? 0;
  return (
    <>
      {shown !== null && <TreeContent tree={shown.parsed.tree} generation={generation.current.count} />}
      {parsedUpTo < content.length && <AsWritten key="text" content={content} from={parsedUpTo} />}
    </>
  );
}

const MarkdownPiece = memo(function MarkdownPiece({ content, growing }: { content: string; growing: boolean }) {
  const code = content.length > PARSE_LIMIT ? fencedCode(content) : null;
  // The markup a parse gives for a block too long to highlight, but for the
  // run boxes. A shorter one is parsed here: code costs little to parse and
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
  return <ParsedPiece content={content} growing={growing} here={content.length <= PARSE_LIMIT || code !== null} />;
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
