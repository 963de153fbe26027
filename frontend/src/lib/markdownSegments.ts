// Splits a Markdown text into top-level pieces that render, one by one, to
// exactly what the whole text renders to (joined by a newline text node, as
// block elements are). A streamed reply then re-renders only its last piece.
//
// A split is made at a run of blank lines that is outside any fenced code
// block and is followed by a line that starts in the first column with
// something that can neither continue a list or an indented block nor be a
// list item (which would join a list above it). A fence that opens in the
// first column is split off on both sides, blank lines or not: it ends every
// block above it (it cannot continue a paragraph, and a line in the first
// column belongs to no list item or quote), and once it is closed nothing is
// open below it. Texts with constructs whose effect reaches across blocks
// (link reference definitions, footnotes, HTML blocks, bare carriage returns)
// are not split. Where a fence may belong to a list item and its end cannot
// be told without a full parse, the rest of the text stays one piece.

const NOT_SPLITTABLE = [
  /^ {0,3}\[(?:[^\\\]]|\\[\s\S])*\]:/m, // link reference definition (also footnote definitions; its label may hold "\]" and line breaks)
  /\[\^/, // footnote reference
  /^ {0,3}</m, // HTML blocks (some run across blank lines)
  /\r/,
];

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const BLANK = /^[ \t]*$/;
const LIST_ITEM = /^(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;

function indentOf(line: string): number {
  return line.length - line.trimStart().length;
}

interface Scan {
  pieces: string[];
  starts: number[]; // where each piece starts in the text
}

function scan(text: string): Scan {
  if (NOT_SPLITTABLE.some((re) => re.test(text))) return { pieces: [text], starts: [0] };
  const lines = text.split('\n');
  const pieces: string[] = [];
  let pieceStart = 0; // index of the first line of the current piece
  const starts = [0];
  let offset = 0; // place of line i in the text
  let fence: { char: string; length: number; indent: number } | null = null;
  let blankRunStart = -1;

  // A fence that opened in the first column has just closed.
  let leftFenceClosed = false;

  for (let i = 0; i < lines.length; offset += lines[i].length + 1, i++) {
    const line = lines[i];
    if (fence !== null) {
      const m = FENCE_OPEN.exec(line);
      if (m && m[1][0] === fence.char && m[1].length >= fence.length && BLANK.test(m[2])) {
        // A less indented closer may instead end a list item and open a new fence.
        if (indentOf(line) < fence.indent) break;
        leftFenceClosed = fence.indent === 0;
        fence = null;
      }
      continue;
    }
    if (BLANK.test(line)) {
      if (blankRunStart < 0) blankRunStart = i;
      continue;
    }
    const m = FENCE_OPEN.exec(line);
    // A backtick fence's info string may not contain backticks.
    const opens = m !== null && !(m[1][0] === '`' && m[2].includes('`'));
    const atLeft = line[0] !== ' ' && line[0] !== '\t';
    const end = blankRunStart < 0 ? i : blankRunStart;
    if (
      end > pieceStart &&
      (leftFenceClosed || (opens && atLeft) || (blankRunStart >= 0 && atLeft && !LIST_ITEM.test(line)))
    ) {
      pieces.push(lines.slice(pieceStart, end).join('\n'));
      pieceStart = i;
      starts.push(offset);
    }
    leftFenceClosed = false;
    blankRunStart = -1;
    if (opens) fence = { char: m[1][0], length: m[1].length, indent: indentOf(line) };
  }
  pieces.push(lines.slice(pieceStart).join('\n'));
  return { pieces, starts };
}

export function splitMarkdown(text: string): string[] {
  return scan(text).pieces;
}

export interface MarkdownSplit extends Scan {
  text: string;
}

// Whether text starts with prefix. String equality compares whole blocks of
// characters; startsWith goes one by one and is ten times slower on a long
// reply, which each delta carries whole.
export function hasPrefix(text: string, prefix: string): boolean {
  return text.length >= prefix.length && text.slice(0, prefix.length) === prefix;
}

// The split of a text that extends the previous one. A piece starts where
// the scan holds no open state, so only the end of the text needs scanning
// again and the cost follows the growth, not the length: from the last
// piece, or from the one before it while the last one's first line is still
// being written (a growing "1" may become the list item "1." that belongs to
// the piece above). Anything else is split from scratch.
export function splitGrowing(previous: MarkdownSplit | null, text: string): MarkdownSplit {
  if (previous === null || !hasPrefix(text, previous.text)) return { text, ...scan(text) };
  if (text.length === previous.text.length) return previous;
  const { pieces, starts } = previous;
  let k = pieces.length - 1;
  if (k > 0 && previous.text.indexOf('\n', starts[k]) < 0) k -= 1;
  const tail = text.slice(starts[k]);
  if (NOT_SPLITTABLE.some((re) => re.test(tail))) return { text, pieces: [text], starts: [0] };
  const rest = scan(tail);
  return {
    text,
    pieces: pieces.slice(0, k).concat(rest.pieces),
    starts: starts.slice(0, k).concat(rest.starts.map((at) => at + starts[k])),
  };
}

const SETEXT_UNDERLINE = /^ {0,3}(=+|-+)[ \t]*$/;

// Whether a piece renders as a paragraph first: its first line starts with a
// letter or digit (no heading, fence, quote, list, rule or HTML), and up to
// its first blank line no underline makes a heading of it and no "|" may
// make it a table. Unsure cases say no.
export function startsWithParagraph(piece: string): boolean {
  if (!/^[\p{L}\p{N}]/u.test(piece) || LIST_ITEM.test(piece)) return false;
  for (let at = 0; at < piece.length; ) {
    const end = piece.indexOf('\n', at) < 0 ? piece.length : piece.indexOf('\n', at);
    const line = piece.slice(at, end);
    if (BLANK.test(line)) break;
    if (line.includes('|') || (at > 0 && SETEXT_UNDERLINE.test(line))) return false;
    at = end + 1;
  }
  return true;
}

// Consecutive pieces in groups of at least `size`, each group after the first
// starting with a paragraph. A paragraph's top margin is zero, so a group box
// that keeps its blocks' margins inside (as contained boxes do) changes no
// distance between blocks.
export function groupPieces(pieces: string[], size: number): string[][] {
  const groups: string[][] = [];
  let current: string[] = [];
  for (const piece of pieces) {
    if (current.length >= size && startsWithParagraph(piece)) {
      groups.push(current);
      current = [];
    }
    current.push(piece);
  }
  groups.push(current);
  return groups;
}

export interface FencedCode {
  // The info string's first word, or '' when there is none.
  lang: string;
  // The block's text as rendered: its lines with a newline after each.
  text: string;
}

// The code of a piece that is one fenced code block opened in the first
// column (closed or running to the end of the piece), found without a parse.
// Info strings with escapes or character references, which a parse would
// decode, and NUL characters, which it would replace, give null.
export function fencedCode(piece: string): FencedCode | null {
  const firstEnd = piece.indexOf('\n');
  const first = firstEnd < 0 ? piece : piece.slice(0, firstEnd);
  const m = FENCE_OPEN.exec(first);
  if (m === null || first[0] === ' ' || (m[1][0] === '`' && m[2].includes('`'))) return null;
  const info = m[2].replace(/^[ \t]+|[ \t]+$/g, '');
  if (/[\\&]/.test(info) || piece.includes('\0')) return null;
  const lang = info.split(/[ \t]/)[0];
  if (firstEnd < 0) return { lang, text: '' };
  let end = piece.length; // where the code ends: the closer's line or the end
  for (let at = firstEnd + 1; at < piece.length; ) {
    const next = piece.indexOf('\n', at);
    const lineEnd = next < 0 ? piece.length : next;
    const line = piece.slice(at, lineEnd);
    const c = FENCE_OPEN.exec(line);
    if (c && c[1][0] === m[1][0] && c[1].length >= m[1].length && BLANK.test(c[2])) {
      // Nothing but blank lines may follow the closer.
      if (!BLANK.test(piece.slice(lineEnd).replace(/\n/g, ''))) return null;
      end = at - 1;
      break;
    }
    at = lineEnd + 1;
  }
  let code = end > firstEnd ? piece.slice(firstEnd + 1, end) : '';
  // A block left open runs to the end, less the last line ending.
  if (end === piece.length && code.endsWith('\n')) code = code.slice(0, -1);
  return { lang, text: code === '' ? '' : `${code}\n` };
}
