// The page's one adapter for the desktop shell: the only module that touches
// its injected global. Every call answers with a promise.

export interface MossgroveShell {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  appVersion(): Promise<string>;
  openUrl(url: string): Promise<void>;
}

declare global {
  interface Window {
    __MOSSGROVE_SHELL__?: MossgroveShell;
  }
}

function shell(): MossgroveShell {
  const s = typeof window !== 'undefined' ? window.__MOSSGROVE_SHELL__ : undefined;
  if (!s) throw new Error('desktop shell is not available');
  return s;
}

// Each call looks the global up anew and turns a synchronous throw into a
// rejection, so callers only ever deal with promises.
function call<T>(fn: (s: MossgroveShell) => Promise<T>): Promise<T> {
  try {
    return Promise.resolve(fn(shell()));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function toErrorMessage(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  return 'An unexpected error occurred';
}

/** Runs a native command; a failure rejects with an Error carrying the command's text. */
export async function invokeCommand<T = unknown>(
  command: string,
  args?: Record<string, unknown>,
): Promise<T> {
  try {
    return (await call((s) => s.invoke(command, args ?? {}))) as T;
  } catch (e) {
    throw new Error(toErrorMessage(e));
  }
}

export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return call((s) => s.listen(event, handler));
}

export function appVersion(): Promise<string> {
  return call((s) => s.appVersion());
}

export function openUrl(url: string): Promise<void> {
  return call((s) => s.openUrl(url));
}
