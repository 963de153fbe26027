// Parses Markdown into the tree to render, in a worker where the page has one.
import type { Root } from 'hast';
import { markdownToHast, type Parsed } from './markdownHast';

export type { Parsed };

export interface ParseRequest {
  // WARM_UP for a parse that nobody waits for.
  id: number;
  text: string;
}

export type ParseResponse = ({ id: number } & Parsed) | { id: number; error: string };

interface Waiting {
  text: string;
  resolve: (parsed: Parsed) => void;
  timer: ReturnType<typeof setTimeout>;
}

export const WARM_UP = -1;

let worker: Worker | null = null;
let nextId = 0;
const waiting = new Map<number, Waiting>();

// How long a parse may take in the worker before the worker counts as stuck:
// a 1 MB paragraph takes up to 25 s there.
const PATIENCE_MS = 30_000;
const PATIENCE_MS_PER_KB = 60;

// The worker failed or is stuck: it is ended (the next parse starts a new
// one), and what it had to parse is parsed on this thread instead, so that
// no reply stays as written for good.
function giveUp(w: Worker, why: string) {
  console.error('markdown worker failed', why);
  if (worker === w) worker = null;
  w.terminate();
  const left = [...waiting.values()];
  waiting.clear();
  for (const entry of left) {
    clearTimeout(entry.timer);
    entry.resolve(markdownToHast(entry.text));
  }
}

function startWorker(): Worker {
  const w = new Worker(new URL('../workers/markdown.worker.ts', import.meta.url), { type: 'module' });
  w.onmessage = (event: MessageEvent<ParseResponse>) => {
    const answer = event.data;
    const entry = waiting.get(answer.id);
    if (!entry) return;
    waiting.delete(answer.id);
    clearTimeout(entry.timer);
    entry.resolve('tree' in answer ? answer : markdownToHast(entry.text));
  };
  // A worker that cannot load (or died) takes its waiting parses with it.
  w.onerror = (event) => {
    event.preventDefault();
    giveUp(w, event.message || 'error');
  };
  return w;
}

/**
 * Starts the worker ahead of its first parse, and has it parse a little
 * once: loading and compiling the parser takes it most of a second, which a
 * block that grows past what the page parses would otherwise wait.
 */
export function prepareParser() {
  if (typeof Worker === 'undefined' || worker !== null) return;
  worker = startWorker();
  worker.postMessage({ id: WARM_UP, text: '1. **a** | b\n\n| c |\n|---|\n| `d` |' } satisfies ParseRequest);
}

// The trees of the texts parsed last, so that a reply shown again (its
// conversation opened again) renders at once instead of waiting for a parse.
// Bounded by what they hold: a node costs about 150 bytes, and a character
// 4 (the text as key, and in the tree). A 1 MB paragraph's tree holds some
// 80,000 nodes (12 MiB), a 2,000-row table's 30,000 (5 MiB).
const NODE_BYTES = 150;
const CHAR_BYTES = 4;
const CACHE_BYTES = 30 * 1024 * 1024;
const cache = new Map<string, { parsed: Parsed; bytes: number }>();
let cachedBytes = 0;

export function cachedTree(text: string): Root | undefined {
  const entry = cache.get(text);
  if (!entry) return undefined;
  cache.delete(text);
  cache.set(text, entry);
  return entry.parsed.tree;
}

/** Keeps the tree of `text` for when it is shown again. */
export function keepTree(text: string, parsed: Parsed) {
  const bytes = parsed.nodes * NODE_BYTES + text.length * CHAR_BYTES;
  if (bytes > CACHE_BYTES || cache.has(text)) return;
  cache.set(text, { parsed, bytes });
  cachedBytes += bytes;
  for (const [old, entry] of cache) {
    if (cachedBytes <= CACHE_BYTES) break;
    cache.delete(old);
    cachedBytes -= entry.bytes;
  }
}

/**
 * The tree of `text`. Parsed in a worker; only where the page has no workers
 * at all (tests in jsdom), or the worker fails, on this thread. `keep`: the
 * tree is kept for when the text is shown again (not for the steps of a
 * growing text).
 */
export function parseMarkdown(text: string, keep = true): Promise<Parsed> {
  const known = cache.get(text);
  if (known) {
    cachedTree(text);
    return Promise.resolve(known.parsed);
  }
  const kept = (parsed: Parsed) => {
    if (keep) keepTree(text, parsed);
    return parsed;
  };
  if (typeof Worker === 'undefined') return Promise.resolve(kept(markdownToHast(text)));
  const w = (worker ??= startWorker());
  const id = nextId++;
  w.postMessage({ id, text } satisfies ParseRequest);
  return new Promise<Parsed>((resolve) => {
    // Counted from the request: those before it in the worker's queue are
    // waited for too, so each one's patience covers the queue.
    const patience = PATIENCE_MS + (PATIENCE_MS_PER_KB * text.length) / 1024;
    const timer = setTimeout(() => giveUp(w, `no answer in ${Math.round(patience)} ms`), patience);
    waiting.set(id, { text, resolve: (parsed) => resolve(kept(parsed)), timer });
  });
}
