// A parsed reply in parts that can be shown one after another: its blocks,
// and inside a long table, list or quote its rows or items, so that no part
// is much longer than a frame's worth of layout. A long paragraph is cut
// into runs that end after a sentence or at a line break, never inside a
// sentence.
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

/**
 * The first place at or after `from` where a text may be cut: after a
 * sentence's end or a line break. -1 when there is none.
 */
export function cutAfter(text: string, from: number): number {
  SENTENCE_END.lastIndex = from;
  const m = SENTENCE_END.exec(text);
  return m === null ? -1 : m.index + m[0].length;
}

// A paragraph's content in runs of at least `run` characters, each ending
// after a sentence's end or a line break in the paragraph's own text (never
// inside a mark such as bold or a link).
export function sentenceRuns(children: ElementContent[], run: number): ElementContent[][] {
  const runs: ElementContent[][] = [];
  let current: ElementContent[] = [];
  let size = 0;
  const end = () => {
    runs.push(current);
    current = [];
    size = 0;
  };
  for (const node of children) {
    if (node.type === 'text') {
      let value = node.value;
      for (;;) {
        const at = size + value.length >= run ? cutAfter(value, Math.max(0, run - size)) : -1;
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
