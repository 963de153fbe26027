export interface ChatSession {
  key: string;
  title: string;
  lastMessageAt: number;
}

export function newSessionKey(): string {
  return `session-${Date.now()}`;
}

const TITLE_LIMIT = 30;

// Cut by UTF-16 code units, as the sidebar's titles are defined, but never
// between the two halves of a surrogate pair: half a character shows as a
// broken glyph.
export function sessionTitle(text: string): string {
  if (text.length <= TITLE_LIMIT) return text;
  const last = text.charCodeAt(TITLE_LIMIT - 1);
  const cut = last >= 0xd800 && last <= 0xdbff ? TITLE_LIMIT - 1 : TITLE_LIMIT;
  return `${text.slice(0, cut)}…`;
}
