import type { MossgroveShell } from '../../src/lib/shell';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  calls: { command: string; args: Record<string, unknown> }[];
  opened: string[];
  handlers: Record<string, Handler>;
  listeners: Map<string, Set<(payload: unknown) => void>>;
  unlistenCount: number;
  emit(event: string, payload: unknown): void;
  callsOf(command: string): Record<string, unknown>[];
}

/**
 * Installs a stand-in for the desktop shell's global. A handler's return value
 * resolves the call, a thrown value rejects it as the shell would (bare text).
 */
export function installShell(
  handlers: Record<string, Handler>,
  options: { version?: () => Promise<string> } = {},
): FakeShell {
  const fake: FakeShell = {
    calls: [],
    opened: [],
    handlers,
    listeners: new Map(),
    unlistenCount: 0,
    emit(event, payload) {
      for (const h of [...(fake.listeners.get(event) ?? [])]) h(payload);
    },
    callsOf(command) {
      return fake.calls.filter((c) => c.command === command).map((c) => c.args);
    },
  };
  const shell: MossgroveShell = {
    async invoke(command, args) {
      fake.calls.push({ command, args });
      const h = fake.handlers[command];
      if (!h) throw `command ${command} not found`;
      return await h(args);
    },
    async listen(event, handler) {
      let set = fake.listeners.get(event);
      if (!set) {
        set = new Set();
        fake.listeners.set(event, set);
      }
      set.add(handler);
      return () => {
        fake.unlistenCount += 1;
        set!.delete(handler);
      };
    },
    appVersion: options.version ?? (async () => '0.2.0'),
    async openUrl(url) {
      fake.opened.push(url);
    },
  };
  window.__MOSSGROVE_SHELL__ = shell;
  return fake;
}

export function removeShell() {
  delete window.__MOSSGROVE_SHELL__;
}

/** A promise whose settlement the test controls. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
