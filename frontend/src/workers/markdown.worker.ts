// Parses replies off the page's thread: a long block takes seconds to parse.
import { markdownToHast } from '../lib/markdownHast';
import type { ParseRequest, ParseResponse } from '../lib/markdownParser';

self.onmessage = (event: MessageEvent<ParseRequest>) => {
  const { id, text, idPrefix } = event.data;
  let answer: ParseResponse;
  try {
    answer = { id, ...markdownToHast(text, idPrefix) };
  } catch (e) {
    answer = { id, error: String(e) };
  }
  self.postMessage(answer);
};
