import {
  createContext,
  Fragment,
  memo,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent,
  type ReactNode,
} from 'react';
import './MarkdownContent.css';
import { followLink } from '../lib/links';
import { fencedCode, groupPieces, hasPrefix, splitGrowing, type MarkdownSplit } from '../lib/markdownSegments';
import { HIGHLIGHT_LIMIT, markdownToHast, type Parsed } from '../lib/markdownHast';
import { cachedTree, keepTree, parseMarkdown, prepareParser } from '../lib/markdownParser';
import { revealLater, useRevealFromEnd } from '../lib/reveal';
import { AsWritten, RunBoxes } from './AsWritten';
import { PART_LIMITS, TreeContent } from './TreeContent';

export { HIGHLIGHT_LIMIT };
export { textRuns } from './AsWritten';
export { markdownComponents } from './TreeContent';

// A reply's link never navigates the window: it goes to the shell's opener,
// which decides whether it may leave (lib/links.ts).
function onLinkClick(e: MouseEvent<HTMLDivElement>) {
  const anchor = (e.target as HTMLElement | null)?.closest?.('a');
  if (!anchor) return;
  const href = anchor.getAttribute('href') ?? '';
  e.preventDefault();
  // In-page jumps (footnotes) stay in the page and move only the messages:
  // the browser's own jump would also scroll the page's fixed layout, which
  // hides none of its overflow from a jump, out of the window.
  if (href.startsWith('#')) {
    const target = document.getElementById(decodeURIComponent(href.slice(1)));
    const list = anchor.closest('.message-list');
    if (target && list) list.scrollTop += target.getBoundingClientRect().top - list.getBoundingClientRect().top;
    else target?.scrollIntoView({ block: 'nearest' });
    return;
  }
  e.stopPropagation();
  void followLink(href);
}

export interface MarkdownContentProps {
  content: string;
  // A reply still being streamed: its finished groups are contained.
  streaming?: boolean;
  // What the ids of its footnotes start with: its own in the page.
  idPrefix?: string;
}

const IdPrefix = createContext('');

// Pieces longer than this are not parsed on the page's thread: a parse costs
// 2 to 10 ms per 1,000 characters (a table's up to 30 in WebKit), about 3 s
// for a 1 MB paragraph read in parts (lib/markdownHast.ts). The worker
// parses them, also while they grow: the newest text each time its last
// parse is done, the last tree shown meanwhile with what came after its text
// as written. A fenced code block too long to highlight shows as the code
// block it is, found without a parse.
export const PARSE_LIMIT = 4_000;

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
  const idPrefix = useContext(IdPrefix);
  const hereParsed = useMemo(() => (here ? markdownToHast(content, idPrefix) : null), [here, content, idPrefix]);
  const [fromWorker, setFromWorker] = useState<Shown | null>(() => {
    if (here || growing) return null;
    const tree = cachedTree(content, idPrefix);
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
    if (current && !growing && fromWorker.parsed.nodes > 0) keepTree(content, fromWorker.parsed, idPrefix);
    if (here || current || parsing.current) return;
    parsing.current = true;
    const text = content;
    parseMarkdown(text, !growing, idPrefix).then(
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
  }, [content, current, fromWorker, growing, here, idPrefix]);

  // A tree that brings much more than the one before comes in anew from its
  // end, a part per frame, instead of all its new parts in one frame; what
  // it shares at its start with the tree shown before stays on screen.
  const generation = useRef({ text: '', count: 0 });
  if (shown !== null && shown.text !== generation.current.text) {
    if (shown.text.length - generation.current.text.length > FRESH_LIMIT) generation.current.count += 1;
    generation.current.text = shown.text;
  }

  // The text as written keeps its boxes when a tree comes to show before it.
  // It goes in a box that stays after the tree, empty once the tree holds
  // all: a block coming or going after the tree's last one would make WebKit
  // restyle that block's whole subtree (it ends a `:last-child` rule), which
  // for a 1 MB paragraph is 250 to 300 ms of style and layout in one frame.
  const parsedUpTo = shown?.text.length ?? 0;
  const tree = shown !== null && <TreeContent tree={shown.parsed.tree} generation={generation.current.count} />;
  return (
    <>
      {tree}
      {!here && (
        <div className="message-markdown-after">
          {parsedUpTo < content.length && <AsWritten key="text" content={content} from={parsedUpTo} />}
        </div>
      )}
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
export const MarkdownContent = memo(function MarkdownContent({
  content,
  streaming = false,
  idPrefix = '',
}: MarkdownContentProps) {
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
      <IdPrefix.Provider value={idPrefix}>{shown}</IdPrefix.Provider>
    </div>
  );
});
