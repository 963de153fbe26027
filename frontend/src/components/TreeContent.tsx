// A parsed reply rendered from its tree: in parts (its blocks, a long
// table's rows, a long list's items, a long paragraph's runs) that come in
// from its end a part per frame, and whose elements a newer tree of a
// growing piece takes over where it repeats them.
import { Children, cloneElement, Fragment, isValidElement, useEffect, useRef, type ReactElement, type ReactNode } from 'react';
import { jsx, jsxs } from 'react/jsx-runtime';
import type { Components } from 'react-markdown';
import { toJsxRuntime } from 'hast-util-to-jsx-runtime';
import type { Nodes, Root } from 'hast';
import { flowRef } from '../lib/flow';
import { leavesOf, planTree, type Leaf, type Part } from '../lib/hastParts';
import { useRevealFromEnd } from '../lib/reveal';

// The elements a reply's tree becomes: every rendering of a tree (on the
// page's thread or from the worker's) goes through this one mapping.
export const markdownComponents: Components = {};

function toReact(tree: Nodes): ReactElement {
  return toJsxRuntime(tree, {
    Fragment,
    // The same mapping, typed by hast-util-to-jsx-runtime.
    components: markdownComponents as Parameters<typeof toJsxRuntime>[1]['components'],
    ignoreInvalidStyle: true,
    jsx,
    jsxs,
    passKeys: true,
    passNode: true,
  }) as ReactElement;
}

// A parsed reply comes into the page in parts of about this many characters
// (its blocks; a long table's rows, a long list's items), a long paragraph in
// runs of about `run` characters ending after a sentence.
export const PART_LIMITS = { piece: 2_000, run: 4_000 };

interface Plan {
  parts: Part[];
  sizes: number[];
}

// Kept with their trees, which the parser keeps for replies shown again, so
// that a reply shown again is not planned or turned into elements again.
const plans = new WeakMap<Root, Plan>();
const leafElements = new WeakMap<Leaf, ReactNode>();
const leafKeys = new WeakMap<Leaf, string>();
const boxElements = new WeakMap<Part, ReactElement>();

function planOf(tree: Root): Plan {
  let plan = plans.get(tree);
  if (!plan) {
    const parts = planTree(tree, PART_LIMITS);
    plan = { parts, sizes: leavesOf(parts).map((leaf) => leaf.size) };
    plans.set(tree, plan);
  }
  return plan;
}

// What a leaf shows, as text: two leaves with the same key render the same.
function leafKey(leaf: Leaf): string {
  let key = leafKeys.get(leaf);
  if (key === undefined) {
    key = (leaf.run ? 'r' : 'b') + JSON.stringify(leaf.nodes);
    leafKeys.set(leaf, key);
  }
  return key;
}

// The elements of the leaves of the tree shown last, by key: the next tree of
// a growing piece repeats most of them, and the same element is one React
// and the browser pass over.
type Known = Map<string, ReactNode>;

function leafElement(leaf: Leaf, known: Known | null): ReactNode {
  let element = leafElements.get(leaf);
  if (element === undefined) {
    element = known?.get(leafKey(leaf));
    if (element === undefined) {
      element = toReact({ type: 'root', children: leaf.nodes });
      // A run of a long paragraph is a box of its own, laid out on its own,
      // whose text flows on from the run before it (lib/flow.ts).
      if (leaf.run) {
        element = (
          <span className="message-markdown-run" ref={flowRef()}>
            {element}
          </span>
        );
      }
    }
    leafElements.set(leaf, element);
  }
  return element;
}

function boxElement(part: Part & { kind: 'box' }): ReactElement {
  let element = boxElements.get(part);
  if (element === undefined) {
    element = toReact(part.element);
    boxElements.set(part, element);
  }
  return element;
}

// The leaves shown: those before `floor` and those from `first` on (leaves
// counted in document order from `index`); the ones between wait their turn.
interface Visible {
  index: number;
  floor: number;
  first: number;
}

const isShown = (at: Visible, index: number) => index < at.floor || index >= at.first;

// The number of list items among `parts`.
function itemCount(parts: Part[]): number {
  let items = 0;
  for (const part of parts) {
    if (part.kind === 'leaf') items += part.nodes.filter((n) => n.type === 'element' && n.tagName === 'li').length;
  }
  return items;
}

// A leaf's element with its first list item numbered `value`.
function numberedFrom(element: ReactNode, value: number): ReactNode {
  if (!isValidElement<{ children?: ReactNode }>(element)) return element;
  const children = Children.toArray(element.props.children);
  const at = children.findIndex((child) => isValidElement(child) && child.type === 'li');
  if (at < 0) return element;
  children[at] = cloneElement(children[at] as ReactElement<{ value?: number }>, { value });
  return cloneElement(element, {}, ...children);
}

// The parts shown, from `at` on.
function renderParts(parts: Part[], at: Visible, known: Known | null): ReactNode[] {
  const out: ReactNode[] = [];
  parts.forEach((part, i) => {
    if (part.kind === 'leaf') {
      if (isShown(at, at.index++)) out.push(<Fragment key={i}>{leafElement(part, known)}</Fragment>);
      return;
    }
    const start = at.index;
    const children = renderParts(part.parts, at, known);
    if (children.length === 0) return;
    const props: Record<string, unknown> = {};
    // A numbered list with items waiting counts on from them: from its
    // first item shown when they are its first, else from its first item
    // after them.
    if (part.element.tagName === 'ol' && at.floor < at.first && start < at.first && at.first < at.index) {
      const base = Number(part.element.properties.start ?? 1);
      const hidden = part.parts.slice(0, at.first - start);
      if (start >= at.floor) {
        props.start = base + itemCount(hidden);
      } else {
        const after = at.floor - start;
        const leaf = part.parts[at.first - start];
        if (leaf.kind === 'leaf' && after < children.length) {
          children[after] = (
            <Fragment key={at.first - start}>{numberedFrom(leafElement(leaf, known), base + itemCount(hidden))}</Fragment>
          );
        }
      }
    }
    out.push(<Fragment key={i}>{cloneElement(boxElement(part), props, children)}</Fragment>);
  });
  return out;
}

// Whether two lists of nodes are the same, compared without making text of
// them: a newer tree of a growing piece repeats most leaves of the one before.
function sameNodes(a: readonly Nodes[], b: readonly Nodes[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x.type !== y.type) return false;
    if ('value' in x && x.value !== (y as typeof x).value) return false;
    if (x.type === 'element') {
      const e = y as typeof x;
      if (x.tagName !== e.tagName || !sameProperties(x.properties, e.properties)) return false;
    }
    if ('children' in x && !sameNodes(x.children, (y as typeof x).children)) return false;
  }
  return true;
}

function sameProperties(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => {
    const x = a[key];
    const y = b[key];
    return Array.isArray(x) && Array.isArray(y) ? x.length === y.length && x.every((v, i) => v === y[i]) : x === y;
  });
}

// How many leaves at the start of `plan` equal those at the start of
// `before`; they take over the elements of the leaves they equal.
function adoptPrefix(plan: Plan, before: Plan): number {
  const now = leavesOf(plan.parts);
  const then = leavesOf(before.parts);
  const end = Math.min(now.length, then.length);
  let n = 0;
  while (n < end && now[n].size === then[n].size && now[n].run === then[n].run && sameNodes(now[n].nodes, then[n].nodes)) {
    const element = leafElements.get(then[n]);
    if (element !== undefined && !leafElements.has(now[n])) leafElements.set(now[n], element);
    n += 1;
  }
  return n;
}

/**
 * A parsed reply (react-markdown's tree), shown from its end a part at a
 * time. A new `generation` (a growing piece's tree that brings much at
 * once) comes in from its end again, while the leaves it shares at its start
 * with the tree shown before stay as they are.
 */
export function TreeContent({ tree, generation = 0 }: { tree: Root; generation?: number }) {
  const plan = planOf(tree);
  // The tree shown before and what of it showed; once a newer one comes (a
  // growing piece's), how many leaves at its start it shares with it and
  // the elements of the other leaves of the one before by key, found once
  // for that newer tree.
  const before = useRef<{ tree: Root; plan: Plan; floor: number; first: number } | null>(null);
  const kept = useRef({ generation, floor: 0 });
  const newer = useRef<{ tree: Root; shared: number; known: Known | null } | null>(null);
  const old = before.current;
  if (old !== null && old.tree !== tree && newer.current?.tree !== tree) {
    const shared = adoptPrefix(plan, old.plan);
    const map: Known = new Map();
    const leaves = leavesOf(old.plan.parts);
    for (let i = shared; i < leaves.length; i++) {
      const element = leafElements.get(leaves[i]);
      if (element !== undefined) map.set(leafKey(leaves[i]), element);
    }
    newer.current = { tree, shared, known: map.size > 0 ? map : null };
  }
  const fresh = old !== null && old.tree !== tree ? newer.current : null;
  if (kept.current.generation !== generation) {
    // The leaves shown whole before: all of them once the last reveal was done.
    const shownBefore = old === null ? 0 : old.first <= old.floor ? Infinity : old.floor;
    kept.current = { generation, floor: Math.min(fresh?.shared ?? 0, shownBefore) };
  }
  const floor = kept.current.floor;
  const first = useRevealFromEnd(plan.sizes, generation, floor);
  const out = renderParts(plan.parts, { index: 0, floor, first }, fresh?.known ?? null);
  useEffect(() => {
    before.current = { tree, plan, floor, first };
    newer.current = null;
  });
  return <>{out}</>;
}
