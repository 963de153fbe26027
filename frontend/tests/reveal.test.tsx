import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { revealPending, useRevealFromEnd } from '../src/lib/reveal';
import { frame } from './support/reveal';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

// A list of items of `size` characters each, shown from its end; item 0 holds
// another such list.
function List({ sizes, inner }: { sizes: number[]; inner?: number[] }) {
  const first = useRevealFromEnd(sizes);
  return (
    <ol>
      {sizes.slice(first).map((_, i) => (
        <li key={first + i}>{first + i === 0 && inner ? <List sizes={inner} /> : `item ${first + i}`}</li>
      ))}
    </ol>
  );
}

describe('revealing from the end', () => {
  it('runs one frame loop when a list mounts inside a revealing frame', async () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] });
    const request = vi.spyOn(window, 'requestAnimationFrame');
    // The outer list shows its last item first; item 0, revealed by the next
    // frame, mounts an inner list that comes in over frames of its own.
    render(<List sizes={[10, 12_000]} inner={[20_000, 20_000, 20_000]} />);
    await act(async () => {});
    for (let n = 0; n < 10 && revealPending(); n++) {
      const before = request.mock.calls.length;
      await frame();
      // Each frame asks for at most the next one.
      expect(request.mock.calls.length - before).toBeLessThanOrEqual(1);
      expect(vi.getTimerCount()).toBeLessThanOrEqual(1);
    }
    expect(revealPending()).toBe(false);
    expect(document.querySelectorAll('li')).toHaveLength(5);
  });
});
