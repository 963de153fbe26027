// A long paragraph is laid out in blocks (its runs, or its boxes shown as
// written) that read as one flow of text (lib/flow.ts); WebKit would copy
// each block as a line of its own. A selection across them is copied from a
// copy of what it holds, its blocks inline again.
const RUNS = '.message-markdown-run';
const AS_WRITTEN = '.message-markdown-plain';

function elementOf(node: Node): Element | null {
  return node instanceof Element ? node : node.parentElement;
}

/** The message list's copy handler: leaves any other selection to the browser. */
export function copyFlow(event: ClipboardEvent) {
  const selection = window.getSelection();
  if (!event.clipboardData || !selection || selection.rangeCount === 0 || selection.isCollapsed) return;
  const range = selection.getRangeAt(0);
  const common = elementOf(range.commonAncestorContainer);
  if (common === null) return;
  const fragment = range.cloneContents();
  // The blocks of a text shown as written, when the selection lies in one.
  const inAsWritten = common.closest(AS_WRITTEN) !== null;
  const blocks = [...fragment.querySelectorAll<HTMLElement>(`${RUNS}, ${AS_WRITTEN} > div`)];
  if (inAsWritten) blocks.push(...[...fragment.children].filter((e): e is HTMLElement => e instanceof HTMLElement));
  if (blocks.length < 2) return;
  for (const block of blocks) {
    block.style.display = 'inline';
    block.style.textIndent = '';
    block.style.marginTop = '';
  }
  // Laid out off screen with the blanks as where it was, so that its text is
  // what the selection shows.
  const box = document.createElement('div');
  box.style.cssText = 'position: fixed; left: -100000px; top: 0; width: 1000px;';
  box.style.whiteSpace = getComputedStyle(common).whiteSpace;
  box.append(fragment);
  document.body.append(box);
  try {
    event.clipboardData.setData('text/plain', box.innerText);
    event.clipboardData.setData('text/html', box.innerHTML);
    event.preventDefault();
  } finally {
    box.remove();
  }
}
