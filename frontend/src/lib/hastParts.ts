// A parsed reply in parts that can be shown one after another: its blocks,
// and inside a long table, list or quote its rows or items, so that no part
// is much longer than a frame's worth of layout. A long paragraph is cut
// into runs that end after a sentence or at a line break where it has them,
// and at a blank or any character where a run would grow past its limit.
import type { Element, ElementContent, Root } from 'hast';
import { textLength } from './markdownHast';

/**
 * Nodes rendered together; `run` marks a run of a paragraph's text. `size`
 * is what laying them out costs, in characters: each element counts as
 * ELEMENT_COST characters more, so that a table row or list item is not
 * taken for its few letters.
 */
export interface Leaf {
  kind: 'leaf';
  nodes: ElementContent[];
  size: number;
  run: boolean;
}

export const ELEMENT_COST = 10;

function cost(node: ElementContent): number {
  if (node.type === 'text') return node.value.length;
  if (node.type !== 'element') return 0;
  let sum = ELEMENT_COST;
  for (const child of node.children) sum += cost(child);
  return sum;
}

function costOf(nodes: ElementContent[]): number {
  let sum = 0;
  for (const node of nodes) sum += cost(node);
  return sum;
}

/** An element (without its children) holding parts. */
export interface Box {
  kind: 'box';
  element: Element;
  parts: Part[];
}

export type Part = Leaf | Box;

// Elements whose children may be shown a few at a time.
const CONTAINERS = new Set(['table', 'thead', 'tbody', 'tfoot', 'ol', 'ul', 'blockquote']);
// White space between their children is not rendered (as React renders the tree).
const TABLE_ELEMENTS = new Set(['table', 'thead', 'tbody', 'tfoot', 'tr']);
const WHITE_SPACE = /^[ \t\n\f\r]*$/;

// Where a sentence ends: its mark with any closing quotes or brackets and the
// blanks after it, unless a lower-case letter follows ("e.g. this"); a
// Chinese or Japanese mark needs no blank. A line break ends a run too.
const SENTENCE_END = /[.!?…]+["'”’)\]]*[ \t]+(?!\p{Ll})|[。！？]+[”’」』）]*|\n/gu;

const BLANK = /[ \t\u00a0\u3000]/g;

/**
 * The first place at or after `from` where a text may be cut: after a
 * sentence's end or a line break found before `most`, else after the first
 * blank from `from` up to `most`, else at `most` itself (never between the
 * halves of a surrogate pair). -1 when the text ends before `most` with no
 * sentence's end after `from`: what is left may stay whole.
 */
export function cutAfter(text: string, from: number, most = Infinity): number {
  // Only up to `most` (and the character after it, which may decide whether
  // a sentence ends there) is looked at: a run costs what it holds.
  const end = Math.min(text.length, most + 1);
  const part = from === 0 && end === text.length ? text : text.slice(from, end);
  SENTENCE_END.lastIndex = 0;
  const m = SENTENCE_END.exec(part);
  if (m !== null && from + m.index + m[0].length <= most) return from + m.index + m[0].length;
  if (text.length <= most) return -1;
  BLANK.lastIndex = 0;
  const blank = BLANK.exec(part);
  if (blank !== null && from + blank.index < most) return from + blank.index + 1;
  let at = Math.max(from + 1, most);
  const code = text.charCodeAt(at - 1);
  if (code >= 0xd800 && code <= 0xdbff && at > from + 1) at -= 1;
  return at;
}

// How far past its length a run may grow to reach a sentence's end.
export const RUN_SLACK = 2;

// A paragraph's content in runs of at least `run` characters, each ending
// after a sentence's end or a line break in the paragraph's own text (never
// inside a mark such as bold or a link), or where a run would grow past
// RUN_SLACK times `run`: then at a blank or between two marks.
export function sentenceRuns(children: ElementContent[], run: number): ElementContent[][] {
  const most = run * RUN_SLACK;
  const runs: ElementContent[][] = [];
  let current: ElementContent[] = [];
  let size = 0;
  const end = () => {
    runs.push(current);
    current = [];
    size = 0;
  };
  for (const node of children) {
    if (size >= most && current.length > 0) end();
    if (node.type === 'text') {
      let value = node.value;
      for (;;) {
        const at = size + value.length >= run ? cutAfter(value, Math.max(0, run - size), most - size) : -1;
        if (at < 0) break;
        current.push({ type: 'text', value: value.slice(0, at) });
        end();
        value = value.slice(at);
        if (value === '') break;
      }
      if (value !== '') {
        current.push(value === node.value ? node : { type: 'text', value });
        size += value.length;
      }
      continue;
    }
    current.push(node);
    size += textLength(node);
    if (node.type === 'element' && node.tagName === 'br' && size >= run) end();
  }
  if (current.length > 0) runs.push(current);
  return runs;
}

export interface PartLimits {
  // Blocks and rows up to this many characters are shown together.
  piece: number;
  // A paragraph longer than `piece` is cut into runs of about this many.
  run: number;
}

function bare(element: Element): Element {
  return { ...element, children: [] };
}

/** The parts of `nodes`, children of an element named `parent` (or of the root). */
export function planParts(nodes: ElementContent[], limits: PartLimits, parent = ''): Part[] {
  const parts: Part[] = [];
  let open: Leaf | null = null;
  for (const node of nodes) {
    if (TABLE_ELEMENTS.has(parent) && node.type === 'text' && WHITE_SPACE.test(node.value)) continue;
    const size = textLength(node);
    if (node.type === 'element' && size > limits.piece) {
      if (CONTAINERS.has(node.tagName)) {
        parts.push({ kind: 'box', element: bare(node), parts: planParts(node.children, limits, node.tagName) });
        open = null;
        continue;
      }
      if (node.tagName === 'p') {
        const runs = sentenceRuns(node.children, limits.run);
        if (runs.length > 1) {
          const leaves: Part[] = runs.map((run) => ({ kind: 'leaf', nodes: run, size: costOf(run), run: true }));
          parts.push({ kind: 'box', element: bare(node), parts: leaves });
          open = null;
          continue;
        }
      }
    }
    if (open === null || open.size + cost(node) > limits.piece) {
      open = { kind: 'leaf', nodes: [], size: 0, run: false };
      parts.push(open);
    }
    open.nodes.push(node);
    open.size += cost(node);
  }
  return parts;
}

export function planTree(tree: Root, limits: PartLimits): Part[] {
  return planParts(tree.children as ElementContent[], limits);
}

/** The leaves of `parts` in document order. */
export function leavesOf(parts: Part[], out: Leaf[] = []): Leaf[] {
  for (const part of parts) {
    if (part.kind === 'leaf') out.push(part);
    else leavesOf(part.parts, out);
  }
  return out;
}
