// Whether the page may put the focus into `field` on its own: not while the
// user works elsewhere in the page on purpose, in another field or with text
// selected (to copy it), which moving the focus would take away.
export function mayTakeFocus(field: HTMLElement): boolean {
  const active = document.activeElement;
  if (active && active !== field && active.matches('input, textarea, select, [contenteditable]:not([contenteditable="false"])')) {
    return false;
  }
  const selection = document.getSelection();
  return !selection || selection.isCollapsed || field.contains(selection.anchorNode);
}
