import { describe, expect, it } from 'vitest';
import { extractMessageText } from '../src/gateway/protocol';

describe('extractMessageText', () => {
  it.each([
    ['absent', undefined, undefined],
    ['null', null, undefined],
    ['a text value', 'hello', undefined],
    ['text content', { content: 'hi' }, 'hi'],
    ['empty text content', { content: '' }, ''],
    [
      'a list with two text parts and an image',
      {
        content: [
          { type: 'text', text: 'one' },
          { type: 'image', url: 'x.png' },
          { type: 'text', text: 'two' },
        ],
      },
      'one\ntwo',
    ],
    ['a list without text parts, own text ignored', { content: [{ type: 'image' }], text: 'own' }, undefined],
    ['a list whose text part is not text', { content: [{ type: 'text', text: 5 }, 'raw'] }, undefined],
    ['no content, own text', { text: 'fallback' }, 'fallback'],
    ['content of another kind, own text', { content: 5, text: 'fallback' }, 'fallback'],
    ['neither', { role: 'assistant' }, undefined],
  ])('%s', (_name, message, expected) => {
    expect(extractMessageText(message)).toBe(expected);
  });
});
