// The real window with the bundled gateway and a fake provider that answers
// "long <shape> <size>" with a long reply of that shape: a table of that many
// rows, a list of that many items or a paragraph of that many characters.
// Shared by the long-reply journeys and their figures.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  AppRun, GATEWAY_START_MS, gatewayPids, PAGE_MS, startSessionBus, startXvfb, suiteMarker, sweep, waitFor,
} from './harness.mjs';
import { defaultReply, FAKE_MODEL, startFakeProvider, userWords } from './fake-provider.mjs';
import { Keys } from './webdriver.mjs';
import {
  makeListReply, makeLowerCaseReply, makeReply, makeParagraphReply, makeSentencesReply, makeStepsReply, makeTableReply,
  makeWideTableReply,
} from '../../frontend/bench/reply.mjs';

// Each shape: how to make it, what it shows rendered whole (selector, count)
// and the words of its end.
export const LONG = {
  table: { make: makeTableReply, selector: 'table > tbody > tr', count: (n) => n, last: (n) => `Country ${n}` },
  list: { make: makeListReply, selector: 'ol > li', count: (n) => n, last: (n) => `item ${n} with` },
  paragraph: {
    make: makeParagraphReply,
    selector: 'p strong',
    count: (n) => makeParagraphReply(n).split('**').length >> 1,
    last: () => 'That is all.',
  },
  // Sections of headings, lists, code and tables.
  mixed: {
    make: makeReply,
    selector: 'h2',
    count: (n) => makeReply(n).match(/^## /gm).length,
    last: (n) => makeReply(n).match(/\| (b\d+) \|/g).at(-1).slice(2, -2),
  },
  // One paragraph on one line of sentences of different lengths.
  sentences: {
    make: makeSentencesReply,
    selector: 'p strong',
    count: (n) => makeSentencesReply(n).split('**').length >> 1,
    last: () => 'That is all.',
  },
  // A step-by-step answer: a numbered list with bold, ~90 characters an item.
  steps: { make: makeStepsReply, selector: 'ol > li', count: (n) => n, last: (n) => `value ${n} and press` },
  // A comparison table of wide rows.
  wide: { make: makeWideTableReply, selector: 'table > tbody > tr', count: (n) => n, last: (n) => `Option ${n}` },
  // One paragraph whose sentences start in lower case. Its end from the last
  // sentence's number on: every sentence ends in the same words, so its last
  // characters alone are seen whenever a streamed piece ends where they do.
  lower: {
    make: makeLowerCaseReply,
    selector: 'p',
    count: () => 1,
    last: (n) => {
      const text = makeLowerCaseReply(n).trimEnd();
      return text.slice(text.search(/\d+\.\D*$/));
    },
  },
};

// "long <shape> <size>", then optionally "in <characters>" (the provider's
// piece size; 200 pieces unless told) and "every <ms>" (between pieces; 20 ms
// unless told).
const ASK = /^long (\w+) (\d+)(?: in (\d+))?(?: every (\d+))?$/;
const asked = (userText) => ASK.exec(userWords(userText));

function longReply(userText, n) {
  const m = asked(userText);
  return m ? LONG[m[1]].make(Number(m[2])) : defaultReply(userText, n);
}

function pieceCount(userText) {
  const m = asked(userText);
  if (!m?.[3]) return 200;
  return Math.ceil(LONG[m[1]].make(Number(m[2])).length / Number(m[3]));
}

const pieceDelay = (userText) => Number(asked(userText)?.[4] ?? 20);

/** Starts Xvfb, the fake provider and the program set up with it, connected. */
export async function startLongReplies({ note }) {
  const xvfb = await startXvfb();
  const bus = await startSessionBus();
  // Streamed in small steps, as a model writes; the gateway passes them on at most every 150 ms.
  const provider = await startFakeProvider({
    firstChunkDelayMs: 500, chunkDelayMs: pieceDelay, chunks: pieceCount, reply: longReply,
  });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mossgrove-e2e-long-'));
  const run = new AppRun({ name: 'long', home, display: xvfb.display, bus: bus.address });
  const stop = async () => {
    await run.stop();
    for (const pid of gatewayPids(path.join(home, '.mossgrove'))) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    await provider.close();
    bus.stop();
    sweep(suiteMarker);
    await xvfb.stop();
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(run.dir, { recursive: true, force: true });
  };
  try {
    await run.start();
    await waitFor('the page to load', () => run.exec(
      'return document.readyState === "complete" && !!window.__MOSSGROVE_SHELL__'), { timeoutMs: PAGE_MS });
    const saved = await run.invoke('save_provider_config', { config: {
      provider_type: 'custom', api_key: 'sk-e2e-long', model: FAKE_MODEL,
      base_url: provider.baseUrl, api_type: 'openai-compatible',
    } });
    assert.equal(saved.ok, true, `save_provider_config: ${JSON.stringify(saved)}`);
    assert.equal((await run.invoke('complete_setup')).ok, true);
    await waitFor('a gateway', () => gatewayPids(run.stateDir).length === 1, { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    await run.exec('location.reload()');
    await waitFor('the chat view', () => run.exec(
      'return document.readyState === "complete" && !!document.querySelector(".chat-view")'), { timeoutMs: PAGE_MS });
    await run.captureConsole();
    await waitFor('the status 已连接', () => run.exec(
      'return document.querySelector(".status-bar")?.textContent === "已连接"'), { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
  } catch (error) {
    await stop();
    throw error;
  }

  /** From now on the page notes the longest gap between its frames. */
  const watchFrames = () => run.exec(`
    const gaps = window.__e2eFrames = { longest: 0, afterFinal: 0, last: performance.now(), on: true };
    const tick = (now) => {
      gaps.longest = Math.max(gaps.longest, now - gaps.last);
      if (window.__e2eLong?.filedAt) gaps.afterFinal = Math.max(gaps.afterFinal, now - gaps.last);
      gaps.last = now;
      if (gaps.on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);`);
  const longestFrameGap = async () =>
    Math.round(await run.exec('window.__e2eFrames.on = false; return window.__e2eFrames.longest'));

  /**
   * Asks for a long reply in a new conversation and waits until it is shown
   * rendered whole. Answers the longest frame gap from the question on, the
   * time from the reply's filing (its final event) to its whole rendering,
   * and what the reply shows.
   */
  async function askAndRender(shape, size) {
    const { selector, count, last } = LONG[shape];
    const expected = count(size);
    await (await run.session.find('.sidebar-new-btn')).click();
    await waitFor('an empty new conversation', () => run.exec(
      'return document.querySelectorAll(".message-list .message-bubble").length === 0'));
    // Looked at once a frame: when the reply is filed (no group of a stream
    // left) and when it shows rendered whole.
    await run.exec(`
      const seen = window.__e2eLong = { filedAt: 0, wholeAt: 0 };
      const look = () => {
        const reply = [...document.querySelectorAll('.message-list .message-assistant')].at(-1);
        const now = performance.now();
        if (!seen.filedAt && reply?.querySelector('.message-markdown') &&
            !reply.querySelector('.message-markdown-group--streaming')) seen.filedAt = now;
        if (seen.filedAt && !reply.querySelector('.message-markdown-plain') &&
            reply.querySelectorAll(${JSON.stringify(selector)}).length === ${expected}) seen.wholeAt = now;
        if (!seen.wholeAt) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);`);
    const input = await run.session.find('.message-input-field');
    await waitFor('the message input to be enabled', () => input.enabled(), { timeoutMs: PAGE_MS });
    await watchFrames();
    await input.type(`long ${shape} ${size}${Keys.ENTER}`);
    const times = await waitFor(`the ${shape} rendered whole`, () => run.exec(
      'return window.__e2eLong.wholeAt > 0 && window.__e2eLong'), { timeoutMs: 3 * PAGE_MS, intervalMs: 100 });
    const afterFinal = Math.round(await run.exec('return window.__e2eFrames.afterFinal'));
    const gap = await longestFrameGap();
    const text = await run.exec(`return [...document.querySelectorAll('.message-list .message-assistant')].at(-1).textContent`);
    note(`${shape} ${size}: rendered whole ${Math.round(times.wholeAt - times.filedAt)} ms after its final event; ` +
      `longest frame gap ${gap} ms, ${afterFinal} ms after the final event`);
    return { gap, afterFinal, filedToWhole: times.wholeAt - times.filedAt, text, last: last(size) };
  }

  /** Opens another conversation than that titled `title` (or a new one); answers the place of `title` in the sidebar. */
  async function awayFrom(title) {
    const titles = await run.exec(`return [...document.querySelectorAll('.sidebar-list button')]
      .map((b) => b.querySelector('.sidebar-item-title')?.textContent);`);
    const at = titles.indexOf(title);
    assert.ok(at >= 0, `no conversation "${title}" in ${JSON.stringify(titles)}`);
    const other = titles.findIndex((t, i) => i !== at);
    await (other >= 0 ? (await run.session.findAll('.sidebar-list button'))[other] : await run.session.find('.sidebar-new-btn')).click();
    await new Promise((r) => setTimeout(r, 1000));
    return at;
  }

  /**
   * Opens another conversation (or a new one) and then that titled `title`. Answers what
   * the list shows in the task of the click (before any frame) and the
   * longest frame gap over the next 3 s.
   */
  async function reopen(title, last) {
    const at = await awayFrom(title);
    await watchFrames();
    const opened = await run.exec(`
      document.querySelectorAll('.sidebar-list button')[${at}].click();
      const list = document.querySelector('.message-list');
      return { end: list.textContent.includes(${JSON.stringify(last)}),
        atEnd: list.scrollHeight - list.scrollTop - list.clientHeight <= 4 };`);
    await new Promise((r) => setTimeout(r, 3000));
    const gap = await longestFrameGap();
    const after = await run.exec(`const list = document.querySelector('.message-list');
      return list.scrollHeight - list.scrollTop - list.clientHeight <= 4;`);
    note(`opening ${title}: longest frame gap ${gap} ms`);
    return { opened, gap, atEndAfter: after };
  }

  /**
   * Asks for a long reply in a new conversation and looks at it at every
   * frame and every change of the list while it streams. Answers when it
   * first showed rendered (`selector` present), every look after that where
   * it was not or where its source text showed (`source`, a pattern), the
   * most rendered items seen while it streamed, and the longest time their
   * count stood still. `shot`: a screenshot taken while it streams, once
   * `shot.at` items show.
   */
  async function askAndWatch(question, { shape, size, source, shot }) {
    const { selector, count } = LONG[shape];
    await (await run.session.find('.sidebar-new-btn')).click();
    await waitFor('an empty new conversation', () => run.exec(
      'return document.querySelectorAll(".message-list .message-bubble").length === 0'));
    await run.exec(`
      const [selector, source] = arguments;
      const pattern = new RegExp(source);
      const seen = window.__e2eWatch = { firstAt: 0, filedAt: 0, wholeAt: 0, bad: [], looks: 0, most: 0, shown: 0,
        lastGrowAt: 0, longestStill: 0 };
      const look = () => {
        if (seen.filedAt) return;
        const reply = [...document.querySelectorAll('.message-list .message-assistant')].at(-1);
        const md = reply?.querySelector('.message-markdown');
        if (!md) return;
        const now = performance.now();
        if (!md.querySelector('.message-markdown-group--streaming')) { seen.filedAt = now; return; }
        const n = md.querySelectorAll(selector).length;
        seen.looks += 1;
        seen.shown = n;
        if (n > 0 && !seen.firstAt) seen.firstAt = seen.lastGrowAt = now;
        if (!seen.firstAt) return;
        const text = md.textContent;
        if ((n === 0 || pattern.test(text)) && seen.bad.length < 5) {
          seen.bad.push({ at: Math.round(now - seen.firstAt), items: n, text: text.slice(0, 120) });
        }
        if (n > seen.most) {
          if (now - seen.lastGrowAt > seen.longestStill) {
            seen.longestStill = now - seen.lastGrowAt;
            seen.stillFrom = seen.most;
          }
          seen.most = n;
          seen.lastGrowAt = now;
        }
      };
      new MutationObserver(look).observe(document.querySelector('.message-list'),
        { childList: true, subtree: true, characterData: true });
      const frame = () => { look(); if (!seen.filedAt) requestAnimationFrame(frame); };
      requestAnimationFrame(frame);`, selector, source.source);
    const input = await run.session.find('.message-input-field');
    await waitFor('the message input to be enabled', () => input.enabled(), { timeoutMs: PAGE_MS });
    await input.type(`${question}${Keys.ENTER}`);
    if (shot) {
      await waitFor(`${shot.at} items while the reply streams`, () => run.exec(
        'const s = window.__e2eWatch; return s.filedAt > 0 || s.shown >= arguments[0];', shot.at),
      { timeoutMs: 3 * PAGE_MS, intervalMs: 50 });
      execFileSync('import', ['-window', 'root', shot.file], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' });
      note(`screenshot ${shot.file}`);
    }
    await waitFor(`the ${shape} filed`, () => run.exec('return window.__e2eWatch.filedAt > 0'),
      { timeoutMs: 3 * PAGE_MS, intervalMs: 100 });
    await waitFor(`the ${shape} rendered whole`, () => run.exec(`
      const reply = [...document.querySelectorAll('.message-list .message-assistant')].at(-1);
      return !reply.querySelector('.message-markdown-plain') &&
        reply.querySelectorAll(arguments[0]).length === arguments[1];`, selector, count(size)),
    { timeoutMs: PAGE_MS, intervalMs: 100 });
    const seen = await run.exec('return window.__e2eWatch');
    note(`${question}: rendered from ${Math.round(seen.firstAt)} ms, ${seen.looks} looks, at most ${seen.most} items ` +
      `while streaming, their count stood still for at most ${Math.round(seen.longestStill)} ms (from ${seen.stillFrom} items)`);
    return seen;
  }

  /**
   * Asks for a long reply in a new conversation and follows it: the longest
   * gap between the page's frames from the question until the page shows
   * the reply's end (`last`, its last words), and how long after the
   * provider sent its last piece (which the gateway has at once) that was.
   */
  async function askAndFollow(question, last, whole = null) {
    await (await run.session.find('.sidebar-new-btn')).click();
    await waitFor('an empty new conversation', () => run.exec(
      'return document.querySelectorAll(".message-list .message-bubble").length === 0'));
    // Once a frame, the reply's last characters: its last text nodes only,
    // so that looking costs nothing however long the reply is.
    await run.exec(`
      const [last, whole] = arguments;
      const seen = window.__e2eFollow = { longest: 0, endAt: 0, wholeAt: 0, longestToWhole: 0 };
      let before = performance.now();
      const tick = (now) => {
        seen.longestToWhole = Math.max(seen.longestToWhole, now - before);
        if (!seen.endAt) seen.longest = seen.longestToWhole;
        before = now;
        const md = [...document.querySelectorAll('.message-list .message-assistant')].at(-1)?.querySelector('.message-markdown');
        if (md && seen.endAt) {
          // Filed and rendered whole: no stream, no text as written, every mark.
          if (!md.querySelector('.message-markdown-group--streaming, .message-markdown-plain') &&
              md.querySelectorAll(whole.selector).length === whole.count) seen.wholeAt = performance.timeOrigin + now;
        } else if (md) {
          const walker = document.createTreeWalker(md, NodeFilter.SHOW_TEXT);
          let node = walker.lastChild();
          let end = '';
          while (node && end.length < last.length + 8) {
            end = node.data + end;
            node = walker.previousNode();
          }
          if (end.trimEnd().endsWith(last)) seen.endAt = performance.timeOrigin + now;
          if (seen.endAt && !whole) seen.wholeAt = seen.endAt;
        }
        if (!seen.wholeAt) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);`, last, whole);
    const done = provider.finished();
    let sentAt = 0;
    const timer = setInterval(() => { if (!sentAt && provider.finished() > done) sentAt = Date.now(); }, 5);
    try {
      const input = await run.session.find('.message-input-field');
      await waitFor('the message input to be enabled', () => input.enabled(), { timeoutMs: PAGE_MS });
      await input.type(`${question}${Keys.ENTER}`);
      const seen = await waitFor(`the end of "${question}" shown`, () => run.exec(
        'return window.__e2eFollow.wholeAt > 0 && window.__e2eFollow'), { timeoutMs: 10 * PAGE_MS, intervalMs: 100 });
      await waitFor('the provider to finish', () => sentAt > 0, { timeoutMs: PAGE_MS });
      return {
        gap: Math.round(seen.longest),
        behind: Math.max(0, seen.endAt - sentAt),
        gapToWhole: Math.round(seen.longestToWhole),
        wholeBehind: Math.max(0, seen.wholeAt - sentAt),
      };
    } finally {
      clearInterval(timer);
    }
  }

  /**
   * The runs of the last reply's long paragraph, those of them that start a
   * new line although the line before had room for their first word, and
   * those that go on on the line before but not right after its last word.
   */
  const paragraphFlow = () => run.exec(`
    const p = [...document.querySelectorAll('.message-list .message-assistant')].at(-1)
      .querySelector('p:has(> .message-markdown-run)');
    const runs = p ? [...p.querySelectorAll(':scope > .message-markdown-run')] : [];
    const right = p ? p.getBoundingClientRect().right : 0;
    const early = [];
    const apart = [];
    // Where the text of an element starts and ends on screen.
    const glyphs = (run) => {
      const range = document.createRange();
      range.selectNodeContents(run);
      return [...range.getClientRects()].filter((r) => r.width > 0);
    };
    for (let i = 1; i < runs.length; i++) {
      const before = glyphs(runs[i - 1]).at(-1);
      const start = glyphs(runs[i])[0];
      if (Math.abs(start.top - before.top) < 2) {
        if (start.left < before.right - 1 || start.left > before.right + 12) apart.push(i);
        continue;
      }
      const text = document.createTreeWalker(runs[i], NodeFilter.SHOW_TEXT).nextNode();
      const word = document.createRange();
      word.setStart(text, 0);
      word.setEnd(text, Math.max(1, text.data.search(/\s|$/)));
      if (before.right + word.getBoundingClientRect().width < right - 1) early.push(i);
    }
    return { runs: runs.length, early, apart };`);

  /**
   * Opens the conversation titled `title` again after another, and scrolls
   * up at once, as a reader would, while what is above comes in. Answers
   * the section heading at the top of the view then and its distance from
   * the view's top, and both again 4 s later with the number of headings shown.
   */
  async function scrollUpWhileOpening(title) {
    const at = await awayFrom(title);
    const look = `const list = document.querySelector('.message-list');
      const top = list.getBoundingClientRect().top;
      const heads = [...list.querySelectorAll('h2')];
      const head = heads.find((h) => h.getBoundingClientRect().bottom > top);`;
    const before = await run.session.executeAsync(`const [at, done] = arguments;
      document.querySelectorAll('.sidebar-list button')[at].click();
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const list = document.querySelector('.message-list');
        list.scrollTop = Math.max(0, list.scrollTop - 1500);
        requestAnimationFrame(() => {
          ${look}
          done({ text: head.textContent, offset: head.getBoundingClientRect().top - top, headings: heads.length });
        });
      }));`, at);
    await new Promise((r) => setTimeout(r, 4000));
    const after = await run.exec(`${look}
      return { text: head.textContent, offset: head.getBoundingClientRect().top - top, headings: heads.length };`);
    return { before, after };
  }

  async function screenshot(file) {
    await run.session.executeAsync(`const done = arguments[0];
      requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
    await new Promise((r) => setTimeout(r, 500));
    execFileSync('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' });
    note(`screenshot ${file}`);
  }

  return { run, askAndRender, askAndWatch, askAndFollow, paragraphFlow, reopen, scrollUpWhileOpening, screenshot, stop };
}
