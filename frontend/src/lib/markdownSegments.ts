// Splits a Markdown text into top-level pieces that render, one by one, to
// exactly what the whole text renders to (joined by a newline text node, as
// block elements are). A streamed reply then re-renders only its last piece.
//
// A split is made only at a run of blank lines that is outside any fenced code
// block and is followed by a line that starts in the first column with
// something that can neither continue a list or an indented block nor be a
// list item (which would join a list above it). Texts with constructs whose
// effect reaches across blocks (link reference definitions, footnotes, HTML
// blocks, bare carriage returns) are not split. Where a fence may belong to a
// list item and its end cannot be told without a full parse, the rest of the
// text stays one piece.

const NOT_SPLITTABLE = [
  /^ {0,3}\[[^\]\n]*\]:/m, // link reference definition (also footnote definitions)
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

  for (let i = 0; i < lines.length; offset += lines[i].length + 1, i++) {
    const line = lines[i];
    if (fence !== null) {
      const m = FENCE_OPEN.exec(line);
      if (m && m[1][0] === fence.char && m[1].length >= fence.length && BLANK.test(m[2])) {
        // A less indented closer may instead end a list item and open a new fence.
        if (indentOf(line) < fence.indent) break;
        fence = null;
      }
      continue;
    }
    if (BLANK.test(line)) {
      if (blankRunStart < 0) blankRunStart = i;
      continue;
    }
    if (
      blankRunStart > pieceStart &&
      line[0] !== ' ' &&
      line[0] !== '\t' &&
      !LIST_ITEM.test(line)
    ) {
      pieces.push(lines.slice(pieceStart, blankRunStart).join('\n'));
      pieceStart = i;
      starts.push(offset);
    }
    blankRunStart = -1;
    const m = FENCE_OPEN.exec(line);
    // A backtick fence's info string may not contain backticks.
    if (m && !(m[1][0] === '`' && m[2].includes('`'))) {
      fence = { char: m[1][0], length: m[1].length, indent: indentOf(line) };
    }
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
function hasPrefix(text: string, prefix: string): boolean {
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
