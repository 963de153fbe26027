// GitHub-flavoured Markdown for reading only. remark-gfm also registers the
// GFM Markdown serializer, which rendering never uses and which would be a
// good part of the renderer's download; these are its two reading halves,
// with the same default options. They hold no state, so one copy of each
// serves every parse (react-markdown builds a processor per render).
import { gfm } from 'micromark-extension-gfm';
import { gfmFromMarkdown } from 'mdast-util-gfm';
import type { Processor } from 'unified';
// Declares the processor data that remark-parse reads.
import type {} from 'remark-parse';

const syntax = gfm();
const fromMarkdown = gfmFromMarkdown();

export function remarkGfm(this: Processor) {
  const data = this.data();
  (data.micromarkExtensions ??= []).push(syntax);
  (data.fromMarkdownExtensions ??= []).push(fromMarkdown);
}
