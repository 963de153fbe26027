import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { CLIENT_ID, CLIENT_MODE, ROLE, SCOPES, extractMessageText } from '../src/gateway/protocol';

// The native side's pairing constants, read from its header: each name with the
// string literals of its value.
function nativePairing(): Record<string, string[]> {
  const header = readFileSync(resolve(__dirname, '../../src/device_identity.h'), 'utf8');
  const constants: Record<string, string[]> = {};
  for (const m of header.matchAll(/constexpr[^=;]*\bkPairing(\w+)\s*=\s*([^;]*);/g)) {
    constants[m[1]] = [...m[2].matchAll(/"([^"\\]*)"/g)].map((s) => s[1]);
  }
  return constants;
}

describe('pairing identity', () => {
  // The gateway grants the page only what the pre-seeded pairing entry names.
  it('is the one the native side pre-seeds', () => {
    const native = nativePairing();
    expect(Object.keys(native).sort()).toEqual(['ClientId', 'ClientMode', 'Platform', 'Role', 'Scopes']);
    expect(native.ClientId).toEqual([CLIENT_ID]);
    expect(native.ClientMode).toEqual([CLIENT_MODE]);
    expect(native.Role).toEqual([ROLE]);
    expect(native.Scopes).toEqual([...SCOPES]);
    // Platform has no copy here: the page sends its web view's own, which the
    // window test holds to the native value.
  });
});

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
