// The Markdown pipeline of a reply up to its HTML tree: react-markdown's own
// steps (remark-parse, the GFM reading, remark-rehype, our rehype plug-ins,
// then its clean-up of raw HTML and unsafe addresses), without React, so that
// the same tree can be made in a worker and rendered on the page.
import type { Element, ElementContent, Nodes, Parents, Root } from 'hast';
import { urlAttributes } from 'html-url-attributes';
import { defaultUrlTransform } from 'react-markdown';
import rehypeHighlight from 'rehype-highlight';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';
import { VFile } from 'vfile';
import { remarkGfm } from './remarkGfm';

// Code longer than this (in characters) is not highlighted: highlighting
// costs about 1 ms per 1,000 characters and makes a node of every token,
// which React and the browser then pay for again.
export const HIGHLIGHT_LIMIT = 20_000;

export function textLength(node: Nodes): number {
  if (node.type === 'text') return node.value.length;
  if (!('children' in node)) return 0;
  let sum = 0;
  for (const child of node.children) sum += textLength(child);
  return sum;
}

// A reply never makes the window fetch anything: an image becomes a link to
// its address, shown by its alt text (or the address), or plain text inside a
// link of its own.
function imagesToLinks(node: Parents, insideLink: boolean) {
  const inLink = insideLink || (node.type === 'element' && node.tagName === 'a');
  const children = node.children as ElementContent[];
  for (let i = 0; i < children.length; i++) {
    const child = children[i];
    if (child.type === 'element' && child.tagName === 'img') {
      const raw = typeof child.properties.src === 'string' ? child.properties.src : '';
      const src = defaultUrlTransform(raw);
      const alt = typeof child.properties.alt === 'string' ? child.properties.alt : '';
      const label: ElementContent = { type: 'text', value: alt !== '' ? alt : raw };
      children[i] =
        inLink || src === ''
          ? label
          : { type: 'element', tagName: 'a', properties: { href: src }, children: [label] };
    } else if (child.type === 'element') {
      imagesToLinks(child, inLink);
    }
  }
}

function rehypeImagesAsLinks() {
  return (tree: Root) => imagesToLinks(tree, false);
}

// Each block of text takes the direction of its own text, so that a
// right-to-left reply reads right to left and a left-to-right one is as it was.
const OWN_DIRECTION = new Set(['p', 'li', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'th', 'td']);

function setOwnDirection(node: Nodes) {
  if (node.type === 'element' && OWN_DIRECTION.has(node.tagName)) node.properties = { ...node.properties, dir: 'auto' };
  if ('children' in node) node.children.forEach(setOwnDirection);
}

function rehypeOwnDirection() {
  return (tree: Root) => setOwnDirection(tree);
}

// A numbered item's marker sits in its indent, which must hold the list's
// longest number; the list says how many digits that has.
function markNumberWidth(node: Nodes) {
  if (node.type === 'element' && node.tagName === 'ol') {
    const items = node.children.filter((c) => c.type === 'element' && c.tagName === 'li').length;
    const last = Number(node.properties.start ?? 1) + items - 1;
    const digits = Math.min(String(Math.max(1, Math.trunc(last))).length, 6);
    if (digits > 1) node.properties.dataMarkerDigits = digits;
  }
  if ('children' in node) node.children.forEach(markNumberWidth);
}

function rehypeNumberWidth() {
  return (tree: Root) => markNumberWidth(tree);
}

// react-markdown builds a new processor on every render, and the highlighter
// registers and compiles its 37 grammars each time it is attached. One
// transformer, made once with the default options, serves every render. It
// looks only at code inside a pre, so a long block is hidden from it as a pre
// of another name for the time it runs.
const highlightTransformer = rehypeHighlight();
function rehypeHighlightOnce() {
  return (tree: Root, file: VFile) => {
    const hidden: Element[] = [];
    const hide = (node: Nodes) => {
      if (node.type === 'element' && node.tagName === 'pre') {
        if (textLength(node) > HIGHLIGHT_LIMIT) {
          node.tagName = 'pre-unhighlighted';
          hidden.push(node);
        }
        return;
      }
      if ('children' in node) node.children.forEach(hide);
    };
    hide(tree);
    highlightTransformer(tree, file);
    for (const node of hidden) node.tagName = 'pre';
  };
}

export const remarkPlugins = [remarkGfm];
export const rehypePlugins = [rehypeHighlightOnce, rehypeImagesAsLinks, rehypeOwnDirection, rehypeNumberWidth];

const processor = unified()
  .use(remarkParse)
  .use(remarkPlugins)
  .use(remarkRehype, { allowDangerousHtml: true })
  .use(rehypePlugins);

// What react-markdown does to the tree before rendering it, with its default
// options: raw HTML becomes its text, and every address goes through its
// address filter. Source positions are dropped: nothing renders them, and
// they would double what a worker sends back.
function clean(node: Nodes): number {
  let nodes = 1;
  delete node.position;
  if (node.type === 'element') {
    for (const key in urlAttributes) {
      if (!Object.hasOwn(node.properties, key)) continue;
      const test = urlAttributes[key];
      if (test === null || test.includes(node.tagName)) {
        node.properties[key] = defaultUrlTransform(String(node.properties[key] || ''));
      }
    }
  }
  if (!('children' in node)) return nodes;
  const children = node.children as Nodes[];
  for (let i = 0; i < children.length; i++) {
    const child = children[i];
    if (child.type === 'raw') children[i] = { type: 'text', value: child.value };
    nodes += clean(children[i]);
  }
  return nodes;
}

export interface Parsed {
  tree: Root;
  // How many nodes the tree holds: what it costs in memory.
  nodes: number;
}

/** The HTML tree that react-markdown renders for `text`, read whole. */
export function markdownToHastWhole(text: string): Parsed {
  const file = new VFile(text);
  const tree = processor.runSync(processor.parse(file), file) as Root;
  return { tree, nodes: clean(tree) };
}

// The reader resolves a paragraph's inline marks by splicing one list of
// events that holds the whole paragraph, which takes time that grows with the
// square of its length (400 KB: 1.5 s, 1 MB: 15 to 20 s). A long paragraph is
// read in parts instead, cut at line breaks where nothing can reach across:
// each part reads alone as one paragraph that leaves no opening mark unused;
// the line after the cut starts nothing of its own (a list, a quote, a
// heading, a heading's underline, a table row, code, HTML); and the line
// before does not end in a hard line break. A text that is not one paragraph
// is read whole, and so is one with a line like a link's definition, which
// the other parts would not see.
const LONG_PARAGRAPH = 32_000;
const DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;
export const PARAGRAPH_PART = 8_000;
// A part that leaves a mark open grows by PARAGRAPH_PART up to this; then the rest is read whole.
const PART_MOST = 64_000;
const OPENING_MARKS = /[*_~`[<]/;
// Underscores between two letters or digits ("snake_case") can neither open
// nor close emphasis.
const INWORD_UNDERSCORES = /(?<=[\p{L}\p{N}])_+(?=[\p{L}\p{N}])/gu;
const STARTS_SOMETHING = /^(?: {4}|\t| {0,3}(?:[-+*>#|=_<~`:]|\d{1,9}[.)]))|^\s*$/;

function leavesOpen(node: Nodes): boolean {
  if (node.type === 'text') return OPENING_MARKS.test(node.value.replace(INWORD_UNDERSCORES, ''));
  if (node.type === 'element' && node.tagName === 'code') return false;
  return 'children' in node && node.children.some(leavesOpen);
}

// The one paragraph a tree holds, if that is all it holds.
function onlyParagraph({ tree }: Parsed): Element | null {
  const blocks = tree.children.filter((n) => !(n.type === 'text' && n.value.trim() === ''));
  const [p] = blocks;
  return blocks.length === 1 && p.type === 'element' && p.tagName === 'p' ? p : null;
}

// The first line break at or after `at` where a part may end; -1 if none.
function cutAt(text: string, at: number): number {
  for (let cut = text.indexOf('\n', at); cut >= 0; cut = text.indexOf('\n', cut + 1)) {
    const before = text[cut - 1];
    const nextEnd = text.indexOf('\n', cut + 1);
    const next = text.slice(cut + 1, nextEnd < 0 ? text.length : nextEnd);
    if (before !== ' ' && before !== '\t' && before !== '\\' && !STARTS_SOMETHING.test(next)) return cut;
  }
  return -1;
}

function paragraphInParts(text: string): Parsed {
  const parts: Element[] = [];
  let nodes = 1;
  let from = 0;
  while (from < text.length) {
    let end = -1;
    let parsed: Parsed | null = null;
    let p: Element | null = null;
    // Cut where the text allows, not by its length, so that a text that grows
    // is cut where it was before, into the same parts.
    for (let at = from + PARAGRAPH_PART; at - from <= PART_MOST; at = Math.max(at + PARAGRAPH_PART, end + 1)) {
      end = cutAt(text, at);
      if (end < 0) break;
      parsed = markdownToHastWhole(text.slice(from, end));
      p = onlyParagraph(parsed);
      if (p === null) return markdownToHastWhole(text);
      if (!leavesOpen(p)) break;
      p = null;
    }
    if (p === null) {
      // The rest, read whole: all of the text when no part could be cut off.
      end = text.length;
      parsed = markdownToHastWhole(text.slice(from));
      if (parts.length === 0) return parsed;
      p = onlyParagraph(parsed);
      if (p === null) return markdownToHastWhole(text);
    }
    parts.push(p);
    nodes += parsed!.nodes - 1;
    from = end + 1;
  }
  const children: ElementContent[] = [];
  parts.forEach((p, i) => {
    if (i > 0) children.push({ type: 'text', value: '\n' });
    children.push(...p.children);
  });
  nodes += parts.length - 1;
  return { tree: { type: 'root', children: [{ ...parts[0], children }] }, nodes };
}

// The footnotes' ids as remark-rehype makes them; its label's id has no prefix.
const FOOTNOTE_PREFIX = 'user-content-';
const FOOTNOTE_LABEL = 'footnote-label';

// Whether a text may hold footnotes, whose ids are then those of its reply.
export const mayHoldFootnotes = (text: string) => text.includes('[^');

function ownIds(node: Nodes, prefix: string) {
  if (node.type === 'element') {
    const p = node.properties;
    if (typeof p.id === 'string' && (p.id.startsWith(FOOTNOTE_PREFIX) || p.id === FOOTNOTE_LABEL)) {
      p.id = prefix + p.id.replace(FOOTNOTE_PREFIX, '');
    }
    if (typeof p.href === 'string' && p.href.startsWith(`#${FOOTNOTE_PREFIX}`)) {
      p.href = `#${prefix}${p.href.slice(FOOTNOTE_PREFIX.length + 1)}`;
    }
    if (Array.isArray(p.ariaDescribedBy)) {
      p.ariaDescribedBy = p.ariaDescribedBy.map((id) => (id === FOOTNOTE_LABEL ? prefix + id : id));
    }
  }
  if ('children' in node) for (const child of node.children) ownIds(child, prefix);
}

/**
 * The HTML tree that react-markdown renders for `text`, ready to render.
 * `idPrefix`: what the ids of its footnotes start with instead, so that the
 * footnotes of one reply and their way back stay in that reply.
 */
export function markdownToHast(text: string, idPrefix = ''): Parsed {
  const parsed =
    text.length > LONG_PARAGRAPH && !DEFINITION.test(text) ? paragraphInParts(text) : markdownToHastWhole(text);
  if (idPrefix !== '' && mayHoldFootnotes(text)) ownIds(parsed.tree, idPrefix);
  return parsed;
}
