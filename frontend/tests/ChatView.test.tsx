import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { ChatView } from '../src/components/ChatView';
import { SessionSidebar } from '../src/components/SessionSidebar';
import { deferred, installShell, removeShell, type FakeShell, type Handler } from './support/fakeShell';
import { makeDevice, startGateway, type Connection, type FakeGateway } from './support/fakeGateway';

let gateway: FakeGateway | null = null;
let clock = 1_800_000_000_000;

beforeEach(() => {
  clock = 1_800_000_000_000;
  // The view's times (titles, sidebar order, relative times) follow this clock.
  vi.spyOn(Date, 'now').mockImplementation(() => clock);
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

afterEach(async () => {
  cleanup();
  removeShell();
  if (gateway) await gateway.close();
  gateway = null;
});

async function openChat(state = 'Running', handlers: Record<string, Handler> = {}) {
  gateway = await startGateway();
  const device = makeDevice();
  const shell: FakeShell = installShell({
    get_gateway_info: () => ({ port: gateway!.port, token: 'tok', state }),
    get_device_info: () => device.info,
    sign_device_auth: (args) => device.sign(args.payload as string),
    ...handlers,
  });
  const user = userEvent.setup();
  const view = render(<ChatView />);
  let conn: Connection | null = null;
  if (state === 'Running') {
    conn = await gateway.nextConnection();
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('已连接'));
  }
  const input = () => screen.getByLabelText('消息输入框') as HTMLTextAreaElement;
  const sidebarItems = () =>
    [...view.container.querySelectorAll('.sidebar-item')].map((b) => ({
      title: b.querySelector('.sidebar-item-title')!.textContent,
      time: b.querySelector('.sidebar-item-time')!.textContent,
      active: b.getAttribute('aria-current') === 'true',
    }));
  const send = async (text: string) => {
    await user.type(input(), text);
    await user.keyboard('{Enter}');
  };
  const bubbles = () =>
    [...view.container.querySelectorAll('.message-list .message-bubble')].map((b) => ({
      role: b.classList.contains('message-user') ? 'user' : 'assistant',
      text: b.textContent,
    }));
  return { shell, user, view, conn: conn!, input, sidebarItems, send, bubbles };
}

/** The gateway stops and runs again; `whileDown` acts while the page is disconnected. */
async function restart(shell: FakeShell, whileDown: () => void) {
  const input = screen.getByLabelText('消息输入框');
  act(() => shell.emit('gateway-state-changed', 'Stopped'));
  gateway!.connections.at(-1)!.socket.close(1012);
  await waitFor(() => expect(input).toBeDisabled());
  whileDown();
  act(() => shell.emit('gateway-state-changed', 'Running'));
  await gateway!.nextConnection();
  await waitFor(() => expect(screen.getByLabelText('消息输入框')).toBeEnabled());
}

describe('ChatView', () => {
  it('lists conversations by their last send, newest first, with titles from the first message', async () => {
    const { user, sidebarItems, send, view } = await openChat();
    expect(screen.getByText('暂无会话')).toHaveClass('sidebar-empty');

    const long = 'abcdefghijklmnopqrstuvwxyz01234'; // 31 units
    await send(long);
    expect(sidebarItems()).toEqual([{ title: 'abcdefghijklmnopqrstuvwxyz0123…', time: '刚刚', active: true }]);

    clock += 1000;
    await user.click(screen.getByRole('button', { name: '+ 新建会话' }));
    expect(sidebarItems().map((s) => s.active)).toEqual([false]);
    await send('second');
    expect(sidebarItems().map((s) => s.title)).toEqual(['second', 'abcdefghijklmnopqrstuvwxyz0123…']);

    // Sending into the first conversation moves it up and keeps its title.
    clock += 1000;
    await user.click(view.container.querySelectorAll('.sidebar-item')[1]);
    await send('more');
    expect(sidebarItems()).toEqual([
      { title: 'abcdefghijklmnopqrstuvwxyz0123…', time: '刚刚', active: true },
      { title: 'second', time: '刚刚', active: false },
    ]);
    const nav = screen.getByRole('navigation', { name: '会话列表' });
    expect(nav.closest('aside')?.getAttribute('aria-label')).toBe('会话侧边栏');
  });

  it('keeps the creation order of conversations with the same time', async () => {
    const { user, sidebarItems, send } = await openChat();
    await send('first');
    clock += 1; // a distinct key for the next conversation, same minute
    await user.click(screen.getByRole('button', { name: '+ 新建会话' }));
    const sameTime = clock;
    await send('second');
    clock = sameTime;
    expect(sidebarItems().map((s) => s.title)).toEqual(['second', 'first']);
    // Send into "first" at the very time of "second": equal times keep creation order.
    await user.click(screen.getAllByRole('button', { name: /first/ })[0]);
    await send('again');
    expect(sidebarItems().map((s) => s.title)).toEqual(['first', 'second']);
  });

  it('adds no conversation for "+ 新建会话" pressed without a send', async () => {
    const { user, sidebarItems, send } = await openChat();
    await send('kept');
    for (let i = 0; i < 3; i++) {
      clock += 5;
      await user.click(screen.getByRole('button', { name: '+ 新建会话' }));
    }
    expect(sidebarItems().map((s) => s.title)).toEqual(['kept']);
    expect(screen.queryByText('kept', { selector: '.message-text' })).toBeNull();
  });

  it('redraws relative times only when the view draws again', async () => {
    const { send, sidebarItems, conn } = await openChat();
    await send('hello');
    const runId = (await conn.request('chat.send')).params!.idempotencyKey;
    clock += 2 * 60 * 1000;
    await new Promise((r) => setTimeout(r, 50));
    expect(sidebarItems()[0].time).toBe('刚刚');
    conn.chat({ runId, state: 'delta', message: { content: 'x' } });
    await waitFor(() => expect(sidebarItems()[0].time).toBe('2 分钟前'));
  });

  it('sends on Enter, breaks lines on Shift+Enter and ignores blank input', async () => {
    const { user, input, conn, bubbles } = await openChat();
    await user.click(input());
    await user.keyboard('   {Enter}');
    expect(input().value).toBe('   ');
    expect(screen.getByRole('button', { name: '发送消息' })).toBeDisabled();
    await user.clear(input());
    await user.type(input(), 'line one{Shift>}{Enter}{/Shift}line two');
    expect(input().value).toBe('line one\nline two');
    await user.keyboard('{Enter}');
    expect(input().value).toBe('');
    const frame = await conn.request('chat.send');
    expect(frame.params!.message).toBe('line one\nline two');
    expect(bubbles()[0]).toEqual({ role: 'user', text: 'line one\nline two' });
    expect(conn.frames.filter((f) => f.method === 'chat.send')).toHaveLength(1);
  });

  it('grows the text area with its lines and shrinks it after the send', async () => {
    // jsdom lays nothing out: the content height is one 21 px line per line of text plus padding.
    const spy = vi
      .spyOn(HTMLTextAreaElement.prototype, 'scrollHeight', 'get')
      .mockImplementation(function (this: HTMLTextAreaElement) {
        return 16 + 21 * this.value.split('\n').length;
      });
    try {
      const { user, input } = await openChat();
      expect(input().style.height).toBe('37px');
      await user.type(input(), 'one{Shift>}{Enter}{/Shift}two{Shift>}{Enter}{/Shift}three');
      expect(input().style.height).toBe('79px');
      await user.keyboard('{Enter}');
      expect(input().style.height).toBe('37px');
    } finally {
      spy.mockRestore();
    }
  });

  it('sends with the button, trimmed', async () => {
    const { user, input, conn } = await openChat();
    await user.type(input(), '  padded  ');
    await user.click(screen.getByRole('button', { name: '发送消息' }));
    expect((await conn.request('chat.send')).params!.message).toBe('padded');
  });

  it('follows the gateway: connecting while it stops, disconnected input keeps its text', async () => {
    const { user, input, shell, view } = await openChat();
    const dot = () => view.container.querySelector('.status-dot')!;
    expect(dot().className).toBe('status-dot status-dot--connected');
    expect(input().placeholder).toBe('输入消息，Enter 发送，Shift+Enter 换行');
    await user.type(input(), 'draft');

    act(() => shell.emit('gateway-state-changed', 'Stopping'));
    expect(screen.getByRole('status').textContent).toBe('连接中…');
    expect(dot().className).toBe('status-dot status-dot--connecting');
    expect(input()).toBeDisabled();
    expect(input().placeholder).toBe('未连接…');
    expect(input().value).toBe('draft');
    expect(screen.getByRole('button', { name: '发送消息' })).toBeDisabled();

    act(() => shell.emit('gateway-state-changed', 'Stopped'));
    expect(screen.getByRole('status').textContent).toBe('已断开');
    expect(dot().className).toBe('status-dot status-dot--disconnected');
  });

  it('keeps what was typed and not sent in its own conversation, and sends only the open one', async () => {
    const { user, input, send, conn, view } = await openChat();
    await send('first in A');
    const keyA = (await conn.request('chat.send')).params!.sessionKey;
    await user.type(input(), 'draft for A');

    clock += 1000;
    await user.click(screen.getByRole('button', { name: '+ 新建会话' }));
    expect(input().value).toBe('');
    await send('first in B');
    const keyB = (await conn.request('chat.send')).params!.sessionKey;
    expect(keyB).not.toBe(keyA);
    await user.type(input(), 'draft for B');

    const entry = (title: string) =>
      [...view.container.querySelectorAll('.sidebar-item')].find((b) => b.textContent!.startsWith(title))!;
    await user.click(entry('first in A'));
    expect(input().value).toBe('draft for A');
    await user.keyboard('{Enter}');
    const third = (await conn.request('chat.send')).params!;
    expect([third.sessionKey, third.message]).toEqual([keyA, 'draft for A']);
    expect(input().value).toBe('');

    await user.click(entry('first in B'));
    expect(input().value).toBe('draft for B');
    // A sent draft is gone from its conversation.
    await user.click(entry('first in A'));
    expect(input().value).toBe('');
    clock += 1000;
    await user.click(screen.getByRole('button', { name: '+ 新建会话' }));
    expect(input().value).toBe('');
  });

  it('puts the focus in the message box when the chat shows, on a new or opened conversation and on a reconnect', async () => {
    const { user, input, send, shell, view } = await openChat();
    await waitFor(() => expect(document.activeElement).toBe(input()));
    await send('first');
    clock += 1000;
    await user.click(screen.getByRole('button', { name: '+ 新建会话' }));
    expect(document.activeElement).toBe(input());
    await user.click(view.container.querySelector('.sidebar-item')!);
    expect(document.activeElement).toBe(input());

    await restart(shell, () => input().blur()); // as a disabled field loses the focus in a browser
    await waitFor(() => expect(document.activeElement).toBe(input()));
  });

  it('leaves the focus and a selection where the user put them when the page reconnects', async () => {
    const { input, send, shell, view } = await openChat();
    await send('text to copy');
    const other = document.body.appendChild(document.createElement('input'));
    try {
      for (const elsewhere of ['another field', 'a selection'] as const) {
        await restart(shell, () => {
          input().blur();
          if (elsewhere === 'another field') other.focus();
          else document.getSelection()!.selectAllChildren(view.container.querySelector('.message-text')!);
        });
        await new Promise((r) => setTimeout(r, 50));
        expect(document.activeElement, elsewhere).toBe(elsewhere === 'another field' ? other : document.body);
        if (elsewhere === 'a selection') expect(document.getSelection()!.toString()).toBe('text to copy');
        other.blur();
      }
    } finally {
      other.remove();
      document.getSelection()!.removeAllRanges();
    }
  });

  it('shows "已断开" when the gateway is stopped from the start', async () => {
    const { input } = await openChat('Stopped');
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('已断开'));
    expect(input().placeholder).toBe('未连接…');
  });

  it('keeps each reply, its stream and its typing indicator in the conversation that asked', async () => {
    const { user, send, conn, view, bubbles } = await openChat();
    await send('question');
    await waitFor(() => expect(view.container.querySelector('.typing-indicator')).not.toBeNull());
    expect(view.container.querySelectorAll('.typing-indicator .dot')).toHaveLength(3);
    const first = await conn.request('chat.send');
    const runA = first.params!.idempotencyKey;

    conn.chat({ runId: runA, state: 'delta', message: { content: 'Partial **bold**' } });
    await waitFor(() => expect(view.container.querySelector('.message-markdown strong')?.textContent).toBe('bold'));

    clock += 10;
    await user.click(screen.getByRole('button', { name: '+ 新建会话' }));
    // The new conversation shows neither the other's messages nor its stream.
    expect(bubbles()).toEqual([]);
    await send('other question');
    const runB = (await conn.request('chat.send')).params!.idempotencyKey;
    await waitFor(() => expect(view.container.querySelector('.typing-indicator')).not.toBeNull());

    conn.chat({ runId: runA, state: 'final', message: { content: 'Final *answer*' } });
    await new Promise((r) => setTimeout(r, 50));
    // Still waiting here: the first conversation's reply ended elsewhere.
    expect(bubbles()).toEqual([{ role: 'user', text: 'other question' }, { role: 'assistant', text: '' }]);
    expect(view.container.querySelector('.typing-indicator')).not.toBeNull();

    await user.click(screen.getAllByRole('button', { name: /^question/ })[0]);
    expect(bubbles()).toEqual([
      { role: 'user', text: 'question' },
      { role: 'assistant', text: 'Final answer' },
    ]);
    conn.chat({ runId: runB, state: 'final', message: { content: 'Other answer' } });
    await new Promise((r) => setTimeout(r, 50));
    expect(bubbles()).toHaveLength(2);
  });

  it('shows a cue after the text and "停止" beside "发送" while a reply is under way in the open conversation, and stops it', async () => {
    const { user, send, conn, view, bubbles, input } = await openChat();
    const stop = () => screen.queryByRole('button', { name: '停止' });
    const cue = () => view.container.querySelector('.message-assistant .message-markdown ~ .typing-indicator');
    expect(stop()).toBeNull();
    await send('question');
    const sent = await conn.request('chat.send');
    const runA = sent.params!.idempotencyKey;
    conn.respond(sent.id!, true, { runId: runA, status: 'started' });
    await waitFor(() => expect(stop()).not.toBeNull());
    expect(screen.getByRole('button', { name: '发送消息' })).toBeInTheDocument();
    conn.chat({ runId: runA, sessionKey: 'agent:main:x', state: 'delta', message: { content: 'Half of the' } });
    await waitFor(() => expect(cue()).not.toBeNull());
    expect(bubbles().at(-1)).toEqual({ role: 'assistant', text: 'Half of the' });

    // Another conversation has no reply under way: neither cue nor button.
    clock += 10;
    await user.click(screen.getByRole('button', { name: '+ 新建会话' }));
    expect(stop()).toBeNull();
    await user.click(screen.getAllByRole('button', { name: /^question/ })[0]);
    await waitFor(() => expect(stop()).not.toBeNull());

    await user.click(stop()!);
    expect(input()).toHaveFocus();
    const abort = await conn.request('chat.abort');
    expect(abort.params).toEqual({ sessionKey: sent.params!.sessionKey, runId: runA });
    conn.respond(abort.id!, true, { ok: true, aborted: true, runIds: [runA] });
    conn.chat({ runId: runA, sessionKey: abort.params!.sessionKey, state: 'aborted', stopReason: 'rpc', message: { content: [{ type: 'text', text: 'Half of the' }] } });
    await waitFor(() => expect(stop()).toBeNull());
    expect(cue()).toBeNull();
    expect(view.container.querySelector('.typing-indicator')).toBeNull();
    expect(bubbles()).toEqual([
      { role: 'user', text: 'question' },
      { role: 'assistant', text: 'Half of the回复已中断' },
    ]);
  });

  it('shows each streamed delta in the task that brought it, before any other task runs', async () => {
    // What the reply bubble holds right after each delta's message event,
    // before a scheduled render could run.
    const seen: string[] = [];
    const Native = globalThis.WebSocket;
    vi.stubGlobal(
      'WebSocket',
      class extends Native {
        constructor(...args: ConstructorParameters<typeof WebSocket>) {
          super(...args);
          this.addEventListener('message', (ev: MessageEvent) => {
            if (!String(ev.data).includes('"state":"delta"')) return;
            queueMicrotask(() => seen.push(document.querySelector('.message-assistant')?.textContent ?? ''));
          });
        }
      },
    );
    try {
      const { send, conn } = await openChat();
      await send('q');
      const runId = (await conn.request('chat.send')).params!.idempotencyKey;
      for (const text of ['Partial', 'Partial answer', 'Partial answer, longer'])
        conn.chat({ runId, state: 'delta', message: { content: text } });
      await waitFor(() => expect(seen).toHaveLength(3));
      // A growing text is shown at once when none was shown since the last
      // frame; the newer ones wait for that frame.
      expect(seen[0]).toBe('Partial');
      await waitFor(() => expect(document.querySelector('.message-assistant')?.textContent).toBe('Partial answer, longer'));
      // A frame without a delta: the next one is shown at once again.
      await new Promise((r) => setTimeout(r, 100));
      conn.chat({ runId, state: 'delta', message: { content: 'Partial answer, longer still' } });
      await waitFor(() => expect(seen).toHaveLength(4));
      expect(seen[3]).toBe('Partial answer, longer still');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('shows a follow-up answer in its own conversation, not in the one opened since, and no note for it', async () => {
    const { user, send, conn, bubbles } = await openChat();
    const reply = (t: string) => ({ role: 'assistant', content: [{ type: 'text', text: t }] });
    const started = async () => {
      const frame = await conn.request('chat.send');
      conn.respond(frame.id!, true, { runId: frame.params!.idempotencyKey, status: 'started' });
      return frame.params as { sessionKey: string; idempotencyKey: string };
    };
    await send('in A');
    const a1 = await started();
    const keyA = `agent:main:${a1.sessionKey}`;
    conn.chat({ runId: a1.idempotencyKey, sessionKey: keyA, state: 'delta', message: reply('answer A') });
    await send('follow-up in A');
    const a2 = await started();
    // Queued behind the running reply: ended at once, without a message, under the key as sent.
    conn.chat({ runId: a2.idempotencyKey, sessionKey: a2.sessionKey, state: 'final' });
    clock += 10;
    await user.click(screen.getByRole('button', { name: '+ 新建会话' }));
    await send('in B');
    const b1 = await started();
    conn.chat({ runId: a1.idempotencyKey, sessionKey: keyA, state: 'final', message: reply('answer A') });
    conn.chat({ runId: 'a-follow-up-turn', sessionKey: keyA, state: 'delta', message: reply('answer to the') });
    conn.chat({ runId: 'a-follow-up-turn', sessionKey: keyA, state: 'final', message: reply('answer to the follow-up') });
    conn.chat({ runId: b1.idempotencyKey, sessionKey: `agent:main:${b1.sessionKey}`, state: 'final', message: reply('answer B') });
    await waitFor(() => expect(bubbles().at(-1)).toEqual({ role: 'assistant', text: 'answer B' }));
    await new Promise((r) => setTimeout(r, 50));
    expect(bubbles()).toEqual([
      { role: 'user', text: 'in B' },
      { role: 'assistant', text: 'answer B' },
    ]);
    await user.click(screen.getAllByRole('button', { name: /^in A/ })[0]);
    expect(bubbles()).toEqual([
      { role: 'user', text: 'in A' },
      { role: 'user', text: 'follow-up in A' },
      { role: 'assistant', text: 'answer A' },
      { role: 'assistant', text: 'answer to the follow-up' },
    ]);
  });

  it('marks a reply cut off by a connection loss, and a send that got no reply', async () => {
    const { send, conn, bubbles, view } = await openChat();
    await send('q1');
    const f1 = await conn.request('chat.send');
    conn.chat({ runId: f1.params!.idempotencyKey, state: 'final' });
    await waitFor(() => expect(bubbles().at(-1)).toEqual({ role: 'assistant', text: '未收到回复' }));

    await send('q2');
    const f2 = await conn.request('chat.send');
    conn.respond(f2.id!, true, { runId: f2.params!.idempotencyKey, status: 'started' });
    conn.chat({ runId: f2.params!.idempotencyKey, state: 'delta', message: { content: 'half an' } });
    await waitFor(() => expect(bubbles().at(-1)?.text).toBe('half an'));
    conn.socket.terminate();
    await waitFor(() => expect(bubbles().at(-1)).toEqual({ role: 'assistant', text: 'half an回复已中断' }));
    expect(view.container.querySelector('.typing-indicator')).toBeNull();
    expect(view.container.querySelector('.message-ending--interrupted')).not.toBeNull();
  });

  it('shows "连接中…" while the gateway runs and the page reconnects, until it gives up', async () => {
    const { shell, view } = await openChat();
    const status = () => screen.getByRole('status').textContent;
    // The next state query fails: the reconnect chain ends there.
    shell.handlers.get_gateway_info = () => {
      throw 'gone';
    };
    gateway!.connections[0].socket.close(1012);
    await waitFor(() => expect(status()).toBe('连接中…'));
    expect(view.container.querySelector('.status-dot')!.className).toBe('status-dot status-dot--connecting');
    await waitFor(() => expect(status()).toBe('已断开'), { timeout: 3000 });
  });

  it('shows a reply\'s error over its own conversation and keeps it with its question; another conversation never shows it', async () => {
    const { user, send, conn, bubbles } = await openChat();
    const banner = () => screen.queryByRole('alert')?.textContent ?? null;
    await send('question A');
    const runA = (await conn.request('chat.send')).params!.idempotencyKey;
    conn.chat({ runId: runA, sessionKey: 'agent:main:x', state: 'delta', message: { content: 'Half an' } });
    conn.chat({ runId: runA, sessionKey: 'agent:main:x', state: 'error', errorMessage: '401 Incorrect API key provided' });
    await waitFor(() => expect(banner()).toBe('401 Incorrect API key provided'));
    const failedA = [
      { role: 'user', text: 'question A回复失败：401 Incorrect API key provided' },
      { role: 'assistant', text: 'Half an回复已中断' },
    ];
    expect(bubbles()).toEqual(failedA);

    clock += 10;
    await user.click(screen.getByRole('button', { name: '+ 新建会话' }));
    expect(banner()).toBeNull();
    await send('question B');
    const runB = (await conn.request('chat.send')).params!.idempotencyKey;
    conn.chat({ runId: runB, state: 'final', message: { content: 'Answer B' } });
    await waitFor(() => expect(bubbles()).toEqual([
      { role: 'user', text: 'question B' },
      { role: 'assistant', text: 'Answer B' },
    ]));
    expect(banner()).toBeNull();

    await user.click(screen.getAllByRole('button', { name: /^question A/ })[0]);
    expect(bubbles()).toEqual(failedA);
    expect(banner()).toBe('401 Incorrect API key provided');
    // The next send in it takes the banner away; the question keeps its mark.
    await send('again');
    const runA2 = (await conn.request('chat.send')).params!.idempotencyKey;
    conn.chat({ runId: runA2, state: 'final', message: { content: 'Answer again' } });
    await waitFor(() => expect(bubbles()).toEqual([
      ...failedA,
      { role: 'user', text: 'again' },
      { role: 'assistant', text: 'Answer again' },
    ]));
    expect(banner()).toBeNull();
  });

  it('shows the error banner for a non-empty error only', async () => {
    const { send, conn } = await openChat();
    await send('q');
    conn.chat({ runId: 'r1', state: 'error', errorMessage: 'rate limited' });
    const banner = await screen.findByRole('alert');
    expect(banner).toHaveClass('chat-error');
    expect(banner.textContent).toBe('rate limited');
    conn.chat({ runId: 'r2', state: 'error', errorMessage: '' });
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    // The next send clears it as well.
    conn.chat({ runId: 'r3', state: 'error' });
    expect(within(await screen.findByRole('alert')).getByText('Chat error')).toBeInTheDocument();
    await send('again');
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
  });
});

describe('SessionSidebar', () => {
  it('lays each title out in the direction of its own text, so that the ellipsis cuts its end', () => {
    const sessions = ['שלום לכולם, מה שלומכם היום?', 'hello', 'مرحبا'].map((title, i) => ({
      key: `session-${i}`,
      title,
      lastMessageAt: clock - i,
    }));
    const view = render(
      <SessionSidebar sessions={sessions} activeSessionKey="session-0" onSelectSession={() => {}} onNewSession={() => {}} />,
    );
    const titles = [...view.container.querySelectorAll('.sidebar-item-title')];
    expect(titles.map((t) => [t.textContent, t.getAttribute('dir')])).toEqual(sessions.map((s) => [s.title, 'auto']));
  });
});

describe('ChatView when the gateway cannot start', () => {
  const taken = 'gateway port 18798 is already in use by another process';
  const exited = 'gateway exited during start-up: exit code: 1';

  it('says why with the start\'s own text, retries on "重试", shows a new reason or connects', async () => {
    let info: Record<string, unknown> = { port: 1, token: 'tok', state: 'Stopped', start_error: taken };
    const restart = deferred<null>();
    const { shell, view } = await openChat('Stopped', {
      get_gateway_info: () => info,
      restart_gateway: () => restart.promise,
    });
    const failure = () => view.container.querySelector('.gateway-failure');
    // A page loaded after the failure finds it.
    await waitFor(() => expect(failure()?.textContent).toBe(`网关未能启动：${taken}重试`));
    expect(failure()!.getAttribute('role')).toBe('alert');
    expect(screen.getByRole('status').textContent).toBe('已断开');

    await userEvent.setup().click(screen.getByRole('button', { name: '重试' }));
    expect(shell.callsOf('restart_gateway')).toEqual([{}]);
    expect(screen.getByRole('button', { name: '重试' })).toBeDisabled();
    act(() => shell.emit('gateway-state-changed', 'Starting'));
    expect(failure()).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('连接中…');

    // It fails again, for another reason: that one shows.
    info = { ...info, start_error: exited };
    act(() => shell.emit('gateway-state-changed', 'Stopped'));
    restart.reject(exited);
    await waitFor(() => expect(failure()?.textContent).toBe(`网关未能启动：${exited}重试`));
    await waitFor(() => expect(screen.getByRole('button', { name: '重试' })).toBeEnabled());

    // The next retry succeeds: the page connects as usual and the reason goes.
    shell.handlers.restart_gateway = () => null;
    await userEvent.setup().click(screen.getByRole('button', { name: '重试' }));
    expect(shell.callsOf('restart_gateway')).toHaveLength(2);
    info = { port: gateway!.port, token: 'tok', state: 'Running', start_error: null };
    act(() => shell.emit('gateway-state-changed', 'Starting'));
    act(() => shell.emit('gateway-state-changed', 'Running'));
    await gateway!.nextConnection();
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('已连接'));
    expect(failure()).toBeNull();

    // A later stop of a healthy gateway is no failure.
    act(() => shell.emit('gateway-state-changed', 'Stopping'));
    info = { ...info, state: 'Stopped' };
    act(() => shell.emit('gateway-state-changed', 'Stopped'));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('已断开'));
    await new Promise((r) => setTimeout(r, 50));
    expect(failure()).toBeNull();
  });
});

describe('ChatView settings', () => {
  const stored = {
    provider: {
      provider_type: 'deepseek',
      api_key: 'sk-old-secret-key',
      model: 'deepseek-chat,deepseek-reasoner',
      base_url: 'https://api.example.test/v1',
      api_type: 'openai-compatible',
    },
    gateway: { port: 18798, token: 'tok' },
    setupCompletedAt: '2026-01-01T00:00:00+00:00',
  };

  async function openWithDraft() {
    const chat = await openChat('Running', {
      get_config: () => stored,
      verify_api_key: () => true,
      save_provider_config: () => null,
      restart_gateway: () => null,
    });
    await chat.send('kept question');
    const runId = (await chat.conn.request('chat.send')).params!.idempotencyKey;
    chat.conn.chat({ runId, state: 'final', message: { content: 'kept answer' } });
    await waitFor(() => expect(chat.bubbles()).toHaveLength(2));
    await chat.user.type(chat.input(), 'a draft');
    return chat;
  }

  const dialog = () => screen.queryByRole('dialog', { name: '设置' });

  it('opens the wizard\'s form over the chat, filled but for the key, and saves a tested key only', async () => {
    const { user, shell, input, sidebarItems, bubbles } = await openWithDraft();
    await user.click(screen.getByRole('button', { name: '设置' }));
    await waitFor(() => expect(dialog()).not.toBeNull());
    expect(shell.callsOf('get_config')).toEqual([{}]);
    expect((screen.getByLabelText('API Key') as HTMLInputElement).value).toBe('');
    expect((screen.getByLabelText('Base URL') as HTMLInputElement).value).toBe('https://api.example.test/v1');
    expect(document.body.innerHTML).not.toContain('sk-old-secret-key');
    expect(within(dialog()!).queryByRole('button', { name: '保存' })).toBeNull();

    await user.type(screen.getByLabelText('API Key'), '  sk-new  ');
    await user.click(screen.getByRole('button', { name: '📡 测试连接' }));
    expect(shell.callsOf('verify_api_key')).toEqual([
      { provider: 'custom', apiKey: 'sk-new', baseUrl: 'https://api.example.test/v1', apiType: 'openai-compatible', modelId: 'deepseek-chat' },
    ]);
    await user.click(await screen.findByRole('button', { name: '保存' }));
    await waitFor(() => expect(dialog()).toBeNull());
    expect(shell.callsOf('save_provider_config')).toEqual([
      { config: { ...stored.provider, api_key: 'sk-new' } },
    ]);
    expect(shell.callsOf('restart_gateway')).toEqual([{}]);
    expect(shell.callsOf('complete_setup')).toEqual([]);

    // The chat stayed: its conversation, its draft and its connection.
    expect(sidebarItems().map((s) => s.title)).toEqual(['kept question']);
    expect(bubbles()).toEqual([
      { role: 'user', text: 'kept question' },
      { role: 'assistant', text: 'kept answer' },
    ]);
    expect(input().value).toBe('a draft');
    expect(gateway!.connections).toHaveLength(1);
    expect(screen.getByRole('status').textContent).toBe('已连接');
  });

  it.each([['取消'], ['Escape']])('closes without a change on %s', async (how) => {
    const { user, shell, input } = await openWithDraft();
    await user.click(screen.getByRole('button', { name: '设置' }));
    await waitFor(() => expect(dialog()).not.toBeNull());
    await user.type(screen.getByLabelText('API Key'), 'sk-unsaved');
    await user.click(screen.getByRole('button', { name: '📡 测试连接' }));
    await screen.findByRole('button', { name: '保存' });
    if (how === 'Escape') await user.keyboard('{Escape}');
    else await user.click(screen.getByRole('button', { name: '取消' }));
    expect(dialog()).toBeNull();
    expect(shell.callsOf('save_provider_config')).toEqual([]);
    expect(shell.callsOf('restart_gateway')).toEqual([]);
    expect(input().value).toBe('a draft');
    expect(document.activeElement).toBe(input());
  });

  it.each([
    ['401 Incorrect API key provided', true],
    ['HTTP 403: forbidden', true],
    ['500 fake provider refuses with status 500', false],
    ['rate limited after 401 tries', false],
  ])('a reply error "%s" offers "更换 API Key": %s', async (text, offered) => {
    const { user, send, conn, shell } = await openChat('Running', { get_config: () => stored });
    await send('question');
    const runId = (await conn.request('chat.send')).params!.idempotencyKey;
    conn.chat({ runId, state: 'error', errorMessage: text });
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(text));
    const offer = screen.queryByRole('button', { name: '更换 API Key' });
    expect(offer !== null).toBe(offered);
    if (!offer) return;
    await user.click(offer);
    await waitFor(() => expect(dialog()).not.toBeNull());
    expect(shell.callsOf('get_config')).toEqual([{}]);
  });
});
