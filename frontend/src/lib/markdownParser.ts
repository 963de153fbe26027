// Parses Markdown into the tree to render, in a worker where the page has one.
import type { Root } from 'hast';
import { markdownToHast, type Parsed } from './markdownHast';

export interface ParseRequest {
  id: number;
  text: string;
}

export type ParseResponse = ({ id: number } & Parsed) | { id: number; error: string };

interface Waiting {
  resolve: (parsed: Parsed) => void;
  reject: (error: Error) => void;
}

let worker: Worker | null = null;
let nextId = 0;
const waiting = new Map<number, Waiting>();

function failAll(error: Error) {
  for (const w of waiting.values()) w.reject(error);
  waiting.clear();
}

function startWorker(): Worker {
  const w = new Worker(new URL('../workers/markdown.worker.ts', import.meta.url), { type: 'module' });
  w.onmessage = (event: MessageEvent<ParseResponse>) => {
    const answer = event.data;
    const entry = waiting.get(answer.id);
    if (!entry) return;
    waiting.delete(answer.id);
    if ('tree' in answer) entry.resolve(answer);
    else entry.reject(new Error(answer.error));
  };
  // A worker that cannot load (or died) takes its waiting parses with it; the
  // next parse starts a new one.
  w.onerror = (event) => {
    event.preventDefault();
    console.error('markdown worker failed', event.message);
    if (worker === w) worker = null;
    w.terminate();
    failAll(new Error(event.message || 'markdown worker failed'));
  };
  return w;
}

// The trees of the texts parsed last, so that a reply shown again (its
// conversation opened again) renders at once instead of waiting for a parse.
// Bounded by their nodes, at about 150 bytes each: a 1 MB paragraph's tree
// holds some 80,000 (12 MiB), a 2,000-row table's 30,000 (5 MiB).
const CACHE_NODES = 200_000;
const cache = new Map<string, Parsed>();
let cachedNodes = 0;

export function cachedTree(text: string): Root | undefined {
  const parsed = cache.get(text);
  if (!parsed) return undefined;
  cache.delete(text);
  cache.set(text, parsed);
  return parsed.tree;
}

function remember(text: string, parsed: Parsed) {
  if (parsed.nodes > CACHE_NODES || cache.has(text)) return;
  cache.set(text, parsed);
  cachedNodes += parsed.nodes;
  for (const [old, { nodes }] of cache) {
    if (cachedNodes <= CACHE_NODES) break;
    cache.delete(old);
    cachedNodes -= nodes;
  }
}

/**
 * The tree of `text`. Parsed in a worker; only where the page has no workers
 * at all (tests in jsdom) on this thread.
 */
export function parseMarkdown(text: string): Promise<Root> {
  const known = cachedTree(text);
  if (known) return Promise.resolve(known);
  if (typeof Worker === 'undefined') {
    const parsed = markdownToHast(text);
    remember(text, parsed);
    return Promise.resolve(parsed.tree);
  }
  worker ??= startWorker();
  const id = nextId++;
  worker.postMessage({ id, text } satisfies ParseRequest);
  return new Promise<Root>((resolve, reject) => {
    waiting.set(id, {
      resolve: (parsed) => {
        remember(text, parsed);
        resolve(parsed.tree);
      },
      reject,
    });
  });
}
