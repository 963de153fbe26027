export interface ChatSession {
  key: string;
  title: string;
  lastMessageAt: number;
}

export function newSessionKey(): string {
  return `session-${Date.now()}`;
}

const TITLE_LIMIT = 30;

// Cut by UTF-16 code units, as the sidebar's titles are defined.
export function sessionTitle(text: string): string {
  return text.length > TITLE_LIMIT ? `${text.slice(0, TITLE_LIMIT)}…` : text;
}
