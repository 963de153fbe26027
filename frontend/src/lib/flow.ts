// A long paragraph is laid out in blocks (its runs, or its boxes shown as
// written): WebKit lays out an inline flow again whole on every change (a
// 1 MB paragraph: 350 ms for a run added at its end), a block only when it
// changed (3 ms). So that the blocks still read as one flow of text, each
// block's first line goes on the line where the block before it ends, after
// its last word, whenever the block's first word fits there, as it would in
// one flow: indented by what that line holds and pulled up onto it. A block
// after a line break, or whose first word does not fit, starts a line of its
// own, as it would in one flow too.
import { holdViews } from './reveal';

// The widths of a blank in each font, measured once.
const blanks = new Map<string, number>();
let canvas: CanvasRenderingContext2D | null | undefined;

function blankWidth(style: CSSStyleDeclaration): number {
  const font = style.font || `${style.fontSize} ${style.fontFamily}`;
  let width = blanks.get(font);
  if (width === undefined) {
    canvas ??= document.createElement('canvas').getContext('2d');
    if (!canvas) return 0;
    canvas.font = font;
    width = canvas.measureText(' ').width + (parseFloat(style.wordSpacing) || 0);
    blanks.set(font, width);
  }
  return width;
}

const SPACE = /\s/;
// Scripts that break a line between any two of their characters.
const CHARACTER_BREAKS = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;

function rangeOf(node: Text, start: number, end: number): Range {
  const range = document.createRange();
  range.setStart(node, start);
  range.setEnd(node, end);
  return range;
}

// The box of the block's last character that shows, and what follows it:
// a blank (which the line's end swallows) or a line break.
function lastGlyph(block: Element, keepsBreaks: boolean): { box: DOMRect; blank: boolean } | null {
  const walker = document.createTreeWalker(block, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  let blank = false;
  for (let node = walker.lastChild(); node !== null; node = walker.previousNode()) {
    if (node.nodeType === Node.ELEMENT_NODE) {
      if ((node as Element).tagName === 'BR') return null;
      continue;
    }
    const text = (node as Text).data;
    let at = text.length;
    while (at > 0 && SPACE.test(text[at - 1])) {
      if (keepsBreaks && text[at - 1] === '\n') return null;
      blank = true;
      at -= 1;
    }
    if (at === 0) continue;
    const start = at >= 2 && /[\udc00-\udfff]/.test(text[at - 1]) ? at - 2 : at - 1;
    const boxes = rangeOf(node as Text, start, at).getClientRects();
    if (boxes.length === 0) return null;
    return { box: boxes[boxes.length - 1], blank };
  }
  return null;
}

// The block's first word (its first character in a script that breaks
// anywhere): its box, and the box of its first character.
function firstWord(block: Element): { width: number; top: number } | null {
  const walker = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode() as Text | null; node !== null; node = walker.nextNode() as Text | null) {
    const text = node.data;
    const start = text.search(/\S/);
    if (start < 0) continue;
    let end = start + 1;
    if (!CHARACTER_BREAKS.test(text[start])) while (end < text.length && !SPACE.test(text[end])) end += 1;
    const word = rangeOf(node, start, end).getBoundingClientRect();
    const first = rangeOf(node, start, start + 1).getClientRects()[0] ?? word;
    return { width: word.width, top: first.top };
  }
  return null;
}

function px(value: string): number {
  return parseFloat(value) || 0;
}

function setJoin(block: HTMLElement, indent: string, margin: string): boolean {
  if (block.style.textIndent === indent && block.style.marginTop === margin) return false;
  block.style.textIndent = indent;
  block.style.marginTop = margin;
  return true;
}

// Puts the block's first line on the last line of the one before, if its
// first word fits there. Answers whether anything changed.
function join(before: Element, block: HTMLElement): boolean {
  const style = getComputedStyle(block);
  const end = lastGlyph(before, style.whiteSpace !== 'normal' && style.whiteSpace !== 'nowrap');
  const word = end && firstWord(block);
  if (!end || !word) return setJoin(block, '', '');
  const line = block.getBoundingClientRect();
  const width = line.width - px(style.paddingLeft) - px(style.paddingRight);
  const ltr = style.direction !== 'rtl';
  const used = ltr ? end.box.right - line.left - px(style.paddingLeft) : line.right - px(style.paddingRight) - end.box.left;
  const indent = Math.max(0, used + (end.blank ? blankWidth(style) : 0));
  if (indent + word.width > width) return setJoin(block, '', '');
  let changed = setJoin(block, `${indent}px`, block.style.marginTop);
  // Pulled up by as much as its first character stands below the last one before.
  const top = firstWord(block)?.top ?? word.top;
  const margin = px(block.style.marginTop) + end.box.top - top;
  if (Math.abs(end.box.top - top) >= 0.5) changed = setJoin(block, `${indent}px`, `${margin}px`) || changed;
  return changed;
}

// Joins the blocks of `parent` from its child `from` on, as long as any changes.
function joinFrom(parent: Element, from: number) {
  const blocks = parent.children;
  for (let i = Math.max(1, from); i < blocks.length; i++) {
    const block = blocks[i] as HTMLElement;
    if (!join(blocks[i - 1], block) && i > from) break;
  }
}

function indexIn(parent: Element, child: Element): number {
  return Array.prototype.indexOf.call(parent.children, child) as number;
}

// A block laid out anew (added, changed in size, or its parent resized)
// moves the lines of the blocks after it.
const observer =
  typeof ResizeObserver === 'undefined'
    ? null
    : new ResizeObserver((entries) => {
        const from = new Map<Element, number>();
        for (const { target } of entries) {
          const parent = target.parentElement;
          if (parent === null) continue;
          const at = indexIn(parent, target);
          if (at >= 0) from.set(parent, Math.min(from.get(parent) ?? at, at));
        }
        // Lines moved above the view must not move what the reader looks at.
        if (from.size > 0) holdViews(() => from.forEach((at, parent) => joinFrom(parent, at)));
      });

/**
 * A ref for a block that flows on from the block before it: made once per
 * block, so that it is given its element once.
 */
export function flowRef(): (node: HTMLElement | null) => void {
  let shown: HTMLElement | null = null;
  return (node) => {
    if (shown !== null) observer?.unobserve(shown);
    shown = node;
    if (node !== null) observer?.observe(node);
  };
}

/** The block's text changed: it and the blocks after it are joined again. */
export function flowChanged(block: HTMLElement | null) {
  const parent = block?.parentElement;
  if (block && parent && observer) joinFrom(parent, indexIn(parent, block));
}
