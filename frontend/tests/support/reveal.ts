import { vi } from 'vitest';
import { act } from '@testing-library/react';
import { revealPending } from '../../src/lib/reveal';

/** Lets one animation frame run (with fake timers, exactly one). */
export async function frame(): Promise<void> {
  if (vi.isFakeTimers()) {
    await act(async () => {
      vi.advanceTimersToNextFrame();
    });
    return;
  }
  await act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
}

/** Lets the frames run until every list that comes in a part at a time is whole. */
export async function revealAll(): Promise<number> {
  let frames = 0;
  await act(async () => {});
  while (revealPending()) {
    if (++frames > 10_000) throw new Error('still revealing after 10,000 frames');
    await frame();
  }
  return frames;
}
