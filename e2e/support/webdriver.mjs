// A small W3C WebDriver client for WebKitWebDriver: plain HTTP with fetch.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export const Keys = { ENTER: '\uE007', SHIFT: '\uE008', CONTROL: '\uE009' };

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path} -> ${status}: ${value?.error ?? ''} ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.code = value?.error;
  }
}

async function request(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(120_000),
  });
  const text = await res.text();
  let parsed = null;
  try { parsed = text ? JSON.parse(text) : null; } catch { parsed = { value: { message: text } }; }
  if (!res.ok) throw new WebDriverError(method, path, res.status, parsed?.value);
  return parsed?.value;
}

export class Element {
  constructor(session, id, selector) {
    this.session = session;
    this.id = id;
    this.selector = selector;
  }
  #cmd(method, suffix, body) {
    return this.session.cmd(method, `/element/${this.id}${suffix}`, body);
  }
  text() { return this.#cmd('GET', '/text'); }
  click() { return this.#cmd('POST', '/click', {}); }
  clear() { return this.#cmd('POST', '/clear', {}); }
  type(text) { return this.#cmd('POST', '/value', { text }); }
  property(name) { return this.#cmd('GET', `/property/${encodeURIComponent(name)}`); }
  attribute(name) { return this.#cmd('GET', `/attribute/${encodeURIComponent(name)}`); }
  enabled() { return this.#cmd('GET', '/enabled'); }
  displayed() { return this.#cmd('GET', '/displayed'); }
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }
  cmd(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }
  url() { return this.cmd('GET', '/url'); }
  title() { return this.cmd('GET', '/title'); }
  source() { return this.cmd('GET', '/source'); }
  screenshot() { return this.cmd('GET', '/screenshot'); }
  /** Runs `script` (a function body) in the page; `arguments` holds args. */
  execute(script, ...args) { return this.cmd('POST', '/execute/sync', { script, args }); }
  /** As execute; the script calls arguments[arguments.length - 1](result). */
  executeAsync(script, ...args) { return this.cmd('POST', '/execute/async', { script, args }); }
  /** Presses `keys` together, as a chord (Ctrl+C: Keys.CONTROL, 'c'), where the focus is. */
  async press(...keys) {
    const actions = [...keys.map((value) => ({ type: 'keyDown', value })),
      ...keys.toReversed().map((value) => ({ type: 'keyUp', value }))];
    await this.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.cmd('DELETE', '/actions');
  }
  setTimeouts(t) { return this.cmd('POST', '/timeouts', t); }
  closeWindow() { return this.cmd('DELETE', '/window'); }
  async find(selector) {
    const v = await this.cmd('POST', '/element', { using: 'css selector', value: selector });
    return new Element(this, v[ELEMENT], selector);
  }
  async findAll(selector) {
    const v = await this.cmd('POST', '/elements', { using: 'css selector', value: selector });
    return v.map((e) => new Element(this, e[ELEMENT], selector));
  }
  async delete() {
    await request(this.base, 'DELETE', `/session/${this.id}`);
  }
}

/** Opens a session on a running WebKitWebDriver at `base` (http://127.0.0.1:PORT). */
export async function newSession(base, binary, args = []) {
  const value = await request(base, 'POST', '/session', {
    capabilities: {
      alwaysMatch: {
        'webkitgtk:browserOptions': { binary, args },
      },
    },
  });
  return new Session(base, value.sessionId);
}

/** Waits until the driver answers its status request. */
export async function waitForDriver(base, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const v = await request(base, 'GET', '/status');
      if (v?.ready !== false) return;
    } catch (e) { last = e; }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`WebKitWebDriver did not answer within ${timeoutMs} ms: ${last?.message ?? ''}`);
}
