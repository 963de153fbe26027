import { startLongReplies } from './support/long-replies.mjs';
import { Keys } from './support/webdriver.mjs';
const window = await startLongReplies({ note: () => {} });
const { run } = window;
try {
  if (process.argv[2]) await run.exec('window.__css = arguments[0];', process.argv[2]);
  await run.exec(`
    const log = window.__tasks = []; window.__probeLog = []; if (window.__css) { const st = document.createElement("style"); st.textContent = window.__css; document.head.appendChild(st); }
    const timed = (kind, fn) => function (...args) {
      const s = performance.now();
      try { return fn.apply(this, args); } finally {
        const d = performance.now() - s;
        if (d > 30) log.push({ kind, at: Math.round(s), ms: Math.round(d) });
      }
    };
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => raf(timed('frame', cb));
    const desc = Object.getOwnPropertyDescriptor(Worker.prototype, 'onmessage');
    Object.defineProperty(Worker.prototype, 'onmessage', { configurable: true, get: desc.get,
      set(fn) { desc.set.call(this, (e) => { const s = performance.now(); void e.data; const d = performance.now() - s; if (d > 20) log.push({ kind: 'worker data', at: Math.round(s), ms: Math.round(d) }); return timed('worker', fn).call(this, e); }); } });
    const add = WebSocket.prototype.addEventListener;
    WebSocket.prototype.addEventListener = function (type, fn, o) { return add.call(this, type, type === 'message' ? timed('socket', fn) : fn, o); };
  `);
  for (let round = 0; round < 2; round++) {
  await (await run.session.find('.sidebar-new-btn')).click();
  await new Promise((r) => setTimeout(r, 500));
  await run.exec(`
    const seen = window.__probe = { long: [], endAt: 0, done: false, t0: performance.now() };
    let before = performance.now();
    const tick = (now) => {
      const gap = now - before; before = now;
      const md = [...document.querySelectorAll('.message-list .message-assistant')].at(-1)?.querySelector('.message-markdown');
      const state = md ? {
        streaming: !!md.querySelector('.message-markdown-group--streaming'),
        plain: md.querySelector('.message-markdown-plain')?.textContent.length ?? 0,
        runs: md.querySelectorAll('.message-markdown-run').length,
        strong: md.querySelectorAll('p strong').length,
        len: md.textContent.length,
      } : null;
      (seen.frames ??= []).push({ at: Math.round(now), gap: Math.round(gap), ...state, bubbles: document.querySelectorAll('.message-list .message-bubble').length });
      if (seen.frames.length > 400) seen.frames.shift();
      if (state && !state.streaming && !state.plain && state.strong === 7017) { seen.done = true; seen.doneAt = Math.round(now - seen.t0); }
      if (!seen.done) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);`);
  const input = await run.session.find('.message-input-field');
  await input.type(`long paragraph 1000000 in 4096 every 20${Keys.ENTER}`);
  for (let i = 0; i < 600; i++) {
    await new Promise((r) => setTimeout(r, 500));
    const s = await run.exec('return window.__probe');
    if (s.done || i === 599) { const k = s.frames.findIndex((f) => f.gap > 250); console.log(JSON.stringify(s.frames.slice(Math.max(0, k - 8), k + 6))); console.log(JSON.stringify(await run.exec('const t = window.__tasks.filter((x) => x.ms > 200); const big = t[t.length - 1]; const log = (window.__probeLog || []).filter((x) => big && x.at >= big.at - 5 && x.at <= big.at + big.ms + 5); window.__tasks.length = 0; window.__probeLog = []; return { big, log };'))); break; }
  }
  }
} finally { await window.stop(); }
