import { useEffect, useState } from 'react';
import type { MarkdownContentProps } from './MarkdownContent';

type Renderer = (typeof import('./MarkdownContent'))['MarkdownContent'];

let renderer: Renderer | null = null;
let loading: Promise<Renderer> | null = null;

// The Markdown renderer with highlight.js and its theme is most of the page's
// script, and neither the wizard nor an empty chat needs it: it is fetched on
// its own, right after the first paint (see main.tsx), and at the latest when
// a reply is shown.
export function loadMarkdown(): Promise<Renderer> {
  loading ??= import('./MarkdownContent').then(
    (m) => (renderer = m.MarkdownContent),
    (e: unknown) => {
      loading = null;
      throw e;
    },
  );
  return loading;
}

/** `MarkdownContent` once loaded; until then the text as it is. */
export function LazyMarkdownContent({ content, streaming, idPrefix }: MarkdownContentProps) {
  const [Loaded, setLoaded] = useState<Renderer | null>(() => renderer);
  useEffect(() => {
    if (Loaded) return;
    let live = true;
    loadMarkdown().then(
      (r) => live && setLoaded(() => r),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [Loaded]);
  if (Loaded) return <Loaded content={content} streaming={streaming} idPrefix={idPrefix} />;
  return (
    <div className="message-markdown message-markdown--loading" dir="auto">
      {content}
    </div>
  );
}
