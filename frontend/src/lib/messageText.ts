function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function extractMessageText(message: unknown): string | undefined {
  if (!isObject(message)) return undefined;
  const content = message.content;
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    const parts: string[] = [];
    for (const part of content) {
      if (isObject(part) && part.type === 'text' && typeof part.text === 'string') {
        parts.push(part.text);
      }
    }
    return parts.length > 0 ? parts.join('\n') : undefined;
  }
  if (typeof message.text === 'string') return message.text;
  return undefined;
}
