import { shellInvoke } from './shell';

export function toErrorMessage(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  return 'An unexpected error occurred';
}

export async function invokeCommand<T = unknown>(
  command: string,
  args?: Record<string, unknown>,
): Promise<T> {
  try {
    return (await shellInvoke(command, args ?? {})) as T;
  } catch (e) {
    throw new Error(toErrorMessage(e));
  }
}
