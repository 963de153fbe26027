// Long content comes into the page a piece per frame, from its end (where a
// reader of a conversation is) to its start, so that WebKit never lays out
// more at once than it can in a frame or so. Every list that reveals itself
// this way shares one frame loop and one budget per frame, in characters,
// which follows how long the frames take.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';

// Reveals up to `grant` characters more; answers how many it revealed.
type Stepper = (grant: number) => number;

// Characters a frame may bring: shrinks when frames run long and grows while
// they are short. The first paint of a list shows its end up to START_STEP.
const START_STEP = 12_000;
const MIN_STEP = 2_000;
const MAX_STEP = 32_000;
const SLOW_FRAME_MS = 100;
const FAST_FRAME_MS = 40;

let step = START_STEP;
const steppers: Stepper[] = [];
const holders = new Set<() => () => void>();
// The pending frame's request id; RUNNING while a frame's reveal runs, which
// requests the next frame itself once it knows whether any list is left.
const RUNNING = -1;
let frame = 0;
let lastFrameAt = 0;

function tick(now: number) {
  frame = RUNNING;
  if (lastFrameAt > 0) {
    const gap = now - lastFrameAt;
    if (gap > SLOW_FRAME_MS) step = Math.max(MIN_STEP, step / 2);
    else if (gap < FAST_FRAME_MS) step = Math.min(MAX_STEP, step * 1.25);
  }
  let left = step;
  try {
    holdViews(() =>
      flushSync(() => {
        // The first registered first: a list's inner lists register before it,
        // and the end of a conversation mounts before what is above it.
        for (const stepper of [...steppers]) {
          if (left <= 0) break;
          left -= stepper(left);
        }
      }),
    );
  } finally {
    if (steppers.length > 0) {
      lastFrameAt = now;
      frame = requestAnimationFrame(tick);
    } else {
      frame = 0;
      lastFrameAt = 0;
    }
  }
}

function addStepper(stepper: Stepper): () => void {
  steppers.push(stepper);
  if (frame === 0) frame = requestAnimationFrame(tick);
  return () => {
    const at = steppers.indexOf(stepper);
    if (at >= 0) steppers.splice(at, 1);
  };
}

/** Whether some list is still coming in. */
export function revealPending(): boolean {
  return steppers.length > 0;
}

/**
 * Calls `hold` at the start of every revealing frame (and of every other
 * change made through `holdViews`), before anything comes in, and what it
 * answers once the changes are in the page.
 */
export function onRevealFrame(hold: () => () => void): () => void {
  holders.add(hold);
  return () => holders.delete(hold);
}

/** Makes `change` to what lists show, with every view held as `onRevealFrame` asks. */
export function holdViews(change: () => void) {
  const restore = [...holders].map((hold) => hold());
  change();
  for (const put of restore) put();
}

/** Runs `apply` in the next revealing frame, as a step of `size` characters. */
export function revealLater(size: number, apply: () => void): () => void {
  let done = false;
  const remove = addStepper(() => {
    if (done) return 0;
    done = true;
    remove();
    apply();
    return Math.max(1, size);
  });
  return () => {
    done = true;
    remove();
  };
}

/** The first index of `sizes` to show so that the shown end holds about `budget` characters (at least one item). */
export function firstWithin(sizes: readonly number[], end: number, budget: number): number {
  let first = end;
  let used = 0;
  while (first > 0 && (first === end || used + sizes[first - 1] <= budget)) {
    first -= 1;
    used += sizes[first];
  }
  return first;
}

/**
 * The index of the first of `sizes` (items in order, their sizes in
 * characters) to show. A list shows at once its end up to START_STEP,
 * then one step more of what is above it per frame. Items added at the end
 * later show at once.
 *
 * A new `restart` reveals the list anew from its end, keeping the first
 * `floor` items shown: those from `floor` up to the index answered wait
 * their turn. The items before `floor` must then be ones already shown.
 */
export function useRevealFromEnd(sizes: readonly number[], restart = 0, floor = 0): number {
  const [state, setState] = useState(() => ({ restart, first: firstWithin(sizes, sizes.length, START_STEP) }));
  let first = state.first;
  if (state.restart !== restart) {
    first = Math.max(floor, firstWithin(sizes, sizes.length, START_STEP));
    setState({ restart, first });
  }
  const latest = useRef({ sizes, first, floor });
  useLayoutEffect(() => {
    latest.current = { sizes, first, floor };
  });
  const revealing = first > floor;
  useEffect(() => {
    if (!revealing) return;
    return addStepper((grant) => {
      const { sizes: all, first: from, floor: low } = latest.current;
      if (from <= low) return 0;
      const next = Math.max(low, firstWithin(all, from, grant));
      let used = 0;
      for (let i = next; i < from; i++) used += all[i];
      latest.current = { sizes: all, first: next, floor: low };
      setState((s) => ({ ...s, first: next }));
      return Math.max(1, used);
    });
  }, [revealing]);
  return Math.min(first, sizes.length);
}
