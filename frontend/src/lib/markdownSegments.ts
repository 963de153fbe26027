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

export function splitMarkdown(text: string): string[] {
  if (NOT_SPLITTABLE.some((re) => re.test(text))) return [text];
  const lines = text.split('\n');
  const pieces: string[] = [];
  let pieceStart = 0; // index of the first line of the current piece
  let fence: { char: string; length: number; indent: number } | null = null;
  let blankRunStart = -1;

  for (let i = 0; i < lines.length; i++) {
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
    }
    blankRunStart = -1;
    const m = FENCE_OPEN.exec(line);
    // A backtick fence's info string may not contain backticks.
    if (m && !(m[1][0] === '`' && m[2].includes('`'))) {
      fence = { char: m[1][0], length: m[1].length, indent: indentOf(line) };
    }
  }
  pieces.push(lines.slice(pieceStart).join('\n'));
  return pieces;
}
