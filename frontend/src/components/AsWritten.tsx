// A long text shown as written: in boxes of runs of its text, laid out one
// at a time, whose lines flow on from one box into the next.
import { memo, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { flowChanged, flowRef } from '../lib/flow';
import { cutAfter, RUN_SLACK } from '../lib/hastParts';
import { hasPrefix } from '../lib/markdownSegments';
import { useRevealFromEnd } from '../lib/reveal';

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
export function RunBoxes({ text, prose, from = 0 }: { text: string; prose: boolean; from?: number }) {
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

export function AsWritten({ content, from = 0 }: { content: string; from?: number }) {
  return (
    <div className="message-markdown-plain" dir="auto">
      <RunBoxes text={content} prose from={from} />
    </div>
  );
}
