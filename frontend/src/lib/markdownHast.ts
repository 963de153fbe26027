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
// read in parts instead, cut at line breaks where nothing can reach across.
// The rules, each kept by a test of the same name (tests/markdownHast.test.ts):
// - "no definition": a text with a line like a link's definition is read
//   whole, since the other parts would not see the definition;
// - "one paragraph": each part reads alone as one paragraph, else the text is
//   read whole;
// - "nothing starts": the line after a cut starts nothing of its own (a list,
//   a quote, a heading, a heading's underline, a table row, code, HTML);
// - "no hard break": the line before a cut does not end in a hard line break
//   (also before a CRLF);
// - "no mark open": a part leaves no mark unused that could still open
//   (flanking, a "<" before a tag or address) and pair with one after the
//   cut; such a part grows to twice its length or past its mark's nearest
//   partner, and one that would grow past PART_MOST ends the parts: the rest
//   is read whole;
// - "no stray bracket": a "[" left without its "]" stays so, unless a later
//   part holds a "]" before any "[" it could close: then all is read whole.
const LONG_PARAGRAPH = 32_000;
// A link label: anything but an unescaped "]", line breaks too.
const DEFINITION = /^ {0,3}\[(?:[^\\\]]|\\[\s\S])+\]:/m;
export const PARAGRAPH_PART = 8_000;
const PART_MOST = 64_000;
const STARTS_SOMETHING = /^(?: {4}|\t| {0,3}(?:[-+*>#|=_<~`:]|\d{1,9}[.)]))|^\s*$/;

// What stands in for an element's edge in a paragraph's text: its
// neighbour is not known, so a mark beside it is taken as able to open.
const EDGE = '\ufffc';
const SPACE = /\s/u;
const PUNCTUATION = /[\p{P}\p{S}]/u;

// The paragraph's text as shown, code left out, elements' edges marked.
function flatText(node: Nodes, out: string[] = []): string[] {
  if (node.type === 'text') out.push(node.value);
  else if (node.type === 'element' && node.tagName !== 'code') {
    out.push(EDGE);
    node.children.forEach((child) => flatText(child, out));
    out.push(EDGE);
  }
  return out;
}

// Where each mark could find its partner after a cut: the last "*", "_" or
// "~" that is not after a blank (one that can close), the last "`", and for
// "<" and a link's "](" the last ">" and ")".
type Partners = Record<string, number>;

function partnersIn(text: string): Partners {
  const last: Partners = {
    '`': text.lastIndexOf('`'),
    '<': text.lastIndexOf('>'),
    '(': text.lastIndexOf(')'),
  };
  for (const mark of ['*', '_', '~']) {
    let at = text.lastIndexOf(mark);
    while (at > 0 && SPACE.test(text[at - 1])) at = text.lastIndexOf(mark, at - 1);
    last[mark] = at > 0 ? at : -1;
  }
  return last;
}

// Whether the run of marks from `start` to `end` of `text` may open emphasis
// or strikethrough, as the reader decides it: left-flanking, and for "_" not
// also closing after a letter. Beside another mark, an element's edge or half
// a surrogate pair (a character we do not class here) it may.
function mayOpen(text: string, start: number, end: number): boolean {
  const before = start > 0 ? text[start - 1] : ' ';
  const after = end < text.length ? text[end] : ' ';
  if (/[*_~\ufffc\ud800-\udfff]/.test(before + after)) return true;
  const space = (c: string) => SPACE.test(c);
  const punctuation = (c: string) => PUNCTUATION.test(c);
  if (space(after) || (punctuation(after) && !space(before) && !punctuation(before))) return false;
  if (text[start] !== '_' || space(before) || punctuation(before)) return true;
  // After a letter: "_" closes too, and then does not open.
  return false;
}

interface Marks {
  // The marks left unused that may still open and find a partner after the cut.
  open: string;
  // A "[" is left without its "]".
  bracket: boolean;
  // A "]" comes before any "[" it could close.
  stray: boolean;
}

// The marks of a part's paragraph that might reach across `cut` (an index in the whole text).
function marksOf(p: Element, partners: Partners, cut: number): Marks {
  const text = flatText(p).join('');
  let open = '';
  let stray = false;
  const note = (mark: string) => {
    if (partners[mark] > cut && !open.includes(mark)) open += mark;
  };
  let brackets = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '*' || c === '_' || c === '~') {
      let end = i + 1;
      while (text[end] === c) end += 1;
      if (mayOpen(text, i, end)) note(c);
      i = end - 1;
    } else if (c === '`') {
      note(c);
    } else if (c === '<') {
      if (i + 1 >= text.length || /[A-Za-z/!?\ufffc]/.test(text[i + 1])) note(c);
    } else if (c === '[') {
      brackets += 1;
    } else if (c === ']') {
      if (brackets === 0) stray = true;
      else brackets -= 1;
      // "](" may go on as a link's address on the next line.
      if (text[i + 1] === '(') note('(');
    }
  }
  return { open, bracket: brackets > 0, stray };
}

const PARTNERS: Record<string, string> = { '<': '>', '(': ')' };

// The nearest place after `cut` where one of `marks` may find its partner.
function nearestPartner(text: string, marks: string, cut: number): number {
  let nearest = Infinity;
  for (const mark of marks) {
    const partner = PARTNERS[mark] ?? mark;
    let at = text.indexOf(partner, cut);
    if (partner === mark && partner !== '`') while (at > 0 && SPACE.test(text[at - 1])) at = text.indexOf(partner, at + 1);
    if (at >= 0) nearest = Math.min(nearest, at);
  }
  return nearest;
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
    const before = text[cut - 1] === '\r' ? text[cut - 2] : text[cut - 1];
    const nextEnd = text.indexOf('\n', cut + 1);
    const next = text.slice(cut + 1, nextEnd < 0 ? text.length : nextEnd);
    if (before !== ' ' && before !== '\t' && before !== '\\' && !STARTS_SOMETHING.test(next)) return cut;
  }
  return -1;
}

/** Where a long paragraph's parts end: the line breaks it is cut at (empty when it is read whole). */
export function paragraphCuts(text: string): number[] {
  return readInParts(text).cuts;
}

function readInParts(text: string): { parsed: Parsed; cuts: number[] } {
  const whole = () => ({ parsed: markdownToHastWhole(text), cuts: [] });
  const partners = partnersIn(text);
  const parts: Element[] = [];
  const cuts: number[] = [];
  let bracketOpen = false;
  let nodes = 1;
  let from = 0;
  while (from < text.length) {
    let end = -1;
    let parsed: Parsed | null = null;
    let p: Element | null = null;
    // Cut where the text allows, not by its length, so that a text that grows
    // is cut where it was before, into the same parts.
    for (let at = from + PARAGRAPH_PART; at - from <= PART_MOST; ) {
      end = cutAt(text, at);
      if (end < 0) break;
      const lineEnd = text[end - 1] === '\r' ? end - 1 : end;
      parsed = markdownToHastWhole(text.slice(from, lineEnd));
      p = onlyParagraph(parsed);
      if (p === null) return whole();
      const { open } = marksOf(p, partners, end);
      if (open === '') break;
      p = null;
      // Twice as long, or past the nearest partner: few parses are spent on a part that stays open.
      at = Math.max(from + 2 * (at - from), nearestPartner(text, open, end) + 1);
    }
    if (p === null) {
      // The rest, read whole: all of the text when no part could be cut off.
      end = text.length;
      parsed = markdownToHastWhole(text.slice(from));
      if (parts.length === 0) return { parsed, cuts: [] };
      p = onlyParagraph(parsed);
      if (p === null) return whole();
    } else {
      cuts.push(end);
    }
    // A "[" left open stays so, but for a "]" that nothing after it opens.
    const { bracket, stray } = marksOf(p, partners, end);
    if (bracketOpen && stray) return whole();
    bracketOpen ||= bracket;
    parts.push(p);
    nodes += parsed!.nodes - 1;
    from = end + 1;
  }
  const children: ElementContent[] = [];
  parts.forEach((p, i) => {
    if (i > 0) children.push({ type: 'text', value: text[cuts[i - 1] - 1] === '\r' ? '\r\n' : '\n' });
    children.push(...p.children);
  });
  nodes += parts.length - 1;
  return { parsed: { tree: { type: 'root', children: [{ ...parts[0], children }] }, nodes }, cuts };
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
    text.length > LONG_PARAGRAPH && !DEFINITION.test(text) ? readInParts(text).parsed : markdownToHastWhole(text);
  if (idPrefix !== '' && mayHoldFootnotes(text)) ownIds(parsed.tree, idPrefix);
  return parsed;
}
