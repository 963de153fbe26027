// Parses Markdown into the tree to render, in a worker where the page has one.
import type { Root } from 'hast';
import { markdownToHast, mayHoldFootnotes, type Parsed } from './markdownHast';

export type { Parsed };

export interface ParseRequest {
  // WARM_UP for a parse that nobody waits for.
  id: number;
  text: string;
  // What its footnotes' ids start with.
  idPrefix?: string;
}

export type ParseResponse = ({ id: number } & Parsed) | { id: number; error: string };

interface Waiting {
  text: string;
  idPrefix: string;
  resolve: (parsed: Parsed) => void;
  // Workers that gave no answer for it.
  stuck: number;
}

export const WARM_UP = -1;

let worker: Worker | null = null;
let nextId = 0;
// In the order sent, which is the order the worker answers in.
const waiting = new Map<number, Waiting>();
let watchdog: ReturnType<typeof setTimeout> | undefined;

// How long the worker may work on a parse before it counts as stuck: a 1 MB
// paragraph takes up to 25 s there.
const PATIENCE_MS = 30_000;
const PATIENCE_MS_PER_KB = 60;
// A parse that this many workers gave no answer for is done on this thread.
const WORKER_TRIES = 2;

// Watches the oldest parse, the one the worker is on.
function watch() {
  clearTimeout(watchdog);
  watchdog = undefined;
  const oldest = waiting.values().next().value;
  if (oldest === undefined || worker === null) return;
  const w = worker;
  watchdog = setTimeout(() => restart(w), PATIENCE_MS + (PATIENCE_MS_PER_KB * oldest.text.length) / 1024);
}

// The worker gave no answer in time: a new one takes over what it had, so
// that no reply stays as written for good. A parse that has stuck workers
// before is done on this thread.
function restart(w: Worker) {
  console.error('markdown worker gave no answer; starting a new one');
  w.terminate();
  if (worker === w) worker = null;
  const [id, oldest] = waiting.entries().next().value!;
  oldest.stuck += 1;
  if (oldest.stuck >= WORKER_TRIES) {
    waiting.delete(id);
    oldest.resolve(markdownToHast(oldest.text, oldest.idPrefix));
  }
  if (waiting.size === 0) return;
  const fresh = (worker = startWorker());
  for (const [id, entry] of waiting) {
    fresh.postMessage({ id, text: entry.text, idPrefix: entry.idPrefix } satisfies ParseRequest);
  }
  watch();
}

// A worker that cannot load (or died) takes no more parses: what it had is
// parsed on this thread; the next parse starts a new one.
function fail(w: Worker, why: string) {
  console.error('markdown worker failed', why);
  w.terminate();
  if (worker !== w) return;
  worker = null;
  clearTimeout(watchdog);
  const left = [...waiting.values()];
  waiting.clear();
  for (const entry of left) entry.resolve(markdownToHast(entry.text, entry.idPrefix));
}

function startWorker(): Worker {
  const w = new Worker(new URL('../workers/markdown.worker.ts', import.meta.url), { type: 'module' });
  w.onmessage = (event: MessageEvent<ParseResponse>) => {
    const answer = event.data;
    const entry = waiting.get(answer.id);
    if (!entry || worker !== w) return;
    waiting.delete(answer.id);
    watch();
    entry.resolve('tree' in answer ? answer : markdownToHast(entry.text, entry.idPrefix));
  };
  w.onerror = (event) => {
    event.preventDefault();
    fail(w, event.message || 'error');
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

// A text with footnotes has a tree of its own in each reply.
const cacheKey = (text: string, idPrefix: string) => (mayHoldFootnotes(text) ? `${idPrefix}\0${text}` : text);

export function cachedTree(text: string, idPrefix = ''): Root | undefined {
  const key = cacheKey(text, idPrefix);
  const entry = cache.get(key);
  if (!entry) return undefined;
  cache.delete(key);
  cache.set(key, entry);
  return entry.parsed.tree;
}

/** Keeps the tree of `text` for when it is shown again. */
export function keepTree(text: string, parsed: Parsed, idPrefix = '') {
  const bytes = parsed.nodes * NODE_BYTES + text.length * CHAR_BYTES;
  const key = cacheKey(text, idPrefix);
  if (bytes > CACHE_BYTES || cache.has(key)) return;
  cache.set(key, { parsed, bytes });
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
export function parseMarkdown(text: string, keep = true, idPrefix = ''): Promise<Parsed> {
  const known = cache.get(cacheKey(text, idPrefix));
  if (known) {
    cachedTree(text, idPrefix);
    return Promise.resolve(known.parsed);
  }
  const kept = (parsed: Parsed) => {
    if (keep) keepTree(text, parsed, idPrefix);
    return parsed;
  };
  if (typeof Worker === 'undefined') return Promise.resolve(kept(markdownToHast(text, idPrefix)));
  const w = (worker ??= startWorker());
  const id = nextId++;
  w.postMessage({ id, text, idPrefix } satisfies ParseRequest);
  return new Promise<Parsed>((resolve) => {
    waiting.set(id, { text, idPrefix, resolve: (parsed) => resolve(kept(parsed)), stuck: 0 });
    if (waiting.size === 1) watch();
  });
}
