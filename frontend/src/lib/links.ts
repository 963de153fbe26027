// The one way a link leaves the page: every link a user follows goes to the
// shell's opener, which alone decides what may leave (web and mail
// addresses) and hands it to the system. What it does not open is told to
// the user in a short notice under the messages.
import { openUrl, toErrorMessage } from './shell';

export interface LinkNotice {
  id: number;
  text: string;
}

// The opener's refusal, as the shell words it.
const REFUSED = 'not allowed to open ';

let current: LinkNotice | null = null;
let nextId = 1;
const listeners = new Set<() => void>();

function publish(notice: LinkNotice | null) {
  current = notice;
  for (const listener of [...listeners]) listener();
}

/** The user's text for a link the opener did not open. */
export function linkFailureText(reason: string): string {
  return reason.startsWith(REFUSED) ? '无法打开此链接：只能打开网页和邮件地址' : '无法打开此链接：系统中没有能打开它的程序';
}

/** Hands `href` to the opener; a failure becomes the link notice. */
export function followLink(href: string): Promise<void> {
  return openUrl(href).then(
    () => undefined,
    (err: unknown) => publish({ id: nextId++, text: linkFailureText(toErrorMessage(err)) }),
  );
}

export function currentLinkNotice(): LinkNotice | null {
  return current;
}

/** Takes the notice away, unless a newer one has replaced it. */
export function dismissLinkNotice(id: number) {
  if (current?.id === id) publish(null);
}

export function subscribeLinkNotice(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
