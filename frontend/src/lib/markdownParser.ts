// Parses Markdown into the tree to render, in a worker where the page has one.
import type { Root } from 'hast';
import { markdownToHast } from './markdownHast';

export interface ParseRequest {
  id: number;
  text: string;
}

export type ParseResponse = { id: number; tree: Root } | { id: number; error: string };

interface Waiting {
  resolve: (tree: Root) => void;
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
    if ('tree' in answer) entry.resolve(answer.tree);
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
// Bounded by the length of their texts.
const CACHE_CHARS = 4_000_000;
const cache = new Map<string, Root>();
let cachedChars = 0;

export function cachedTree(text: string): Root | undefined {
  const tree = cache.get(text);
  if (tree) {
    cache.delete(text);
    cache.set(text, tree);
  }
  return tree;
}

function remember(text: string, tree: Root) {
  if (text.length > CACHE_CHARS || cache.has(text)) return;
  cache.set(text, tree);
  cachedChars += text.length;
  for (const [old] of cache) {
    if (cachedChars <= CACHE_CHARS) break;
    cache.delete(old);
    cachedChars -= old.length;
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
    const tree = markdownToHast(text);
    remember(text, tree);
    return Promise.resolve(tree);
  }
  worker ??= startWorker();
  const id = nextId++;
  worker.postMessage({ id, text } satisfies ParseRequest);
  return new Promise<Root>((resolve, reject) => {
    waiting.set(id, {
      resolve: (tree) => {
        remember(text, tree);
        resolve(tree);
      },
      reject,
    });
  });
}
