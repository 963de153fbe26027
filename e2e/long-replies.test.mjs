// Long replies in the real window: a table of hundreds of rows, a list of a
// thousand items and a long paragraph with marks render as Markdown (parsed
// by the page's worker), and a conversation holding them opens at its end.
// Run through e2e/run.sh, which keeps the whole run off the network.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  AppRun, artifactsDir, gatewayPids, printArtifacts, startSessionBus, startXvfb, suiteMarker, sweep, waitFor,
} from './support/harness.mjs';
import { defaultReply, FAKE_MODEL, startFakeProvider, userWords } from './support/fake-provider.mjs';
import { Keys } from './support/webdriver.mjs';
import { makeListReply, makeParagraphReply, makeTableReply } from '../frontend/bench/reply.mjs';

const GATEWAY_START_MS = 120_000;
const PAGE_MS = 60_000;
const TEST_MS = 300_000;

// "long table 650" asks the provider for a reply of that shape and size.
const LONG = {
  table: { make: makeTableReply, selector: '.message-markdown table > tbody > tr', last: (n) => `Country ${n}` },
  list: { make: makeListReply, selector: '.message-markdown ol > li', last: (n) => `item ${n} with` },
  paragraph: { make: makeParagraphReply, selector: '.message-markdown p strong', last: () => 'That is all.' },
};

function longReply(userText, n) {
  const m = /^long (\w+) (\d+)$/.exec(userWords(userText));
  return m ? LONG[m[1]].make(Number(m[2])) : defaultReply(userText, n);
}

let xvfb;
let bus;
let provider;
let home;
let run;
const dir = path.join(artifactsDir, 'long-replies');

function note(text) {
  console.log(`    ${text}`);
}

async function screenshot(name) {
  await run.session.executeAsync(`const done = arguments[0];
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
  await new Promise((r) => setTimeout(r, 500));
  const file = path.join(dir, name);
  execFileSync('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' });
  note(`screenshot ${file}`);
}

/** From now on the page notes the longest gap between its frames. */
function watchFrames() {
  return run.exec(`
    const gaps = window.__e2eFrames = { longest: 0, last: performance.now(), on: true };
    const tick = (now) => {
      gaps.longest = Math.max(gaps.longest, now - gaps.last);
      gaps.last = now;
      if (gaps.on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);`);
}

async function longestFrameGap() {
  return Math.round(await run.exec('window.__e2eFrames.on = false; return window.__e2eFrames.longest'));
}

async function sendInNewConversation(text) {
  await (await run.session.find('.sidebar-new-btn')).click();
  await waitFor('an empty new conversation', () => run.exec(
    'return document.querySelectorAll(".message-list .message-bubble").length === 0'));
  const input = await run.session.find('.message-input-field');
  await waitFor('the message input to be enabled', () => input.enabled(), { timeoutMs: PAGE_MS });
  await input.type(text + Keys.ENTER);
}

/** How many elements of `selector` the reply shows, and whether its text is still as written. */
const replyState = (selector) => run.exec(`
  const reply = [...document.querySelectorAll('.message-list .message-assistant')].at(-1);
  return reply ? {
    count: reply.querySelectorAll(${JSON.stringify(selector.replace('.message-markdown ', ''))}).length,
    asWritten: !!reply.querySelector('.message-markdown-plain'),
    text: reply.textContent,
  } : null;`);

describe('long replies in the real window', () => {
  before(async () => {
    fs.mkdirSync(dir, { recursive: true });
    xvfb = await startXvfb();
    bus = await startSessionBus();
    provider = await startFakeProvider({ firstChunkDelayMs: 500, chunkDelayMs: 200, chunks: 10, reply: longReply });
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'mossgrove-e2e-long-'));
    run = new AppRun({ name: 'long', home, display: xvfb.display, bus: bus.address });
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
  });

  after(async () => {
    await run?.stop();
    if (home) {
      for (const pid of gatewayPids(path.join(home, '.mossgrove'))) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    }
    await provider?.close();
    bus?.stop();
    sweep(suiteMarker);
    await xvfb?.stop();
    if (home) fs.rmSync(home, { recursive: true, force: true });
    if (run) fs.rmSync(run.dir, { recursive: true, force: true });
  });

  async function kept(body) {
    try {
      await body();
    } catch (error) {
      const dest = path.join(dir, 'failed');
      await run.saveArtifacts(dest).catch(() => {});
      printArtifacts(dest);
      throw error;
    }
  }

  const cases = [
    ['table', 650, 650],
    ['list', 1500, 1500],
    ['paragraph', 150_000, null],
  ];

  it('a 650-row table, a 1,500-item list and a 150 KB paragraph render as Markdown', { timeout: TEST_MS }, () => kept(async () => {
    for (const [shape, size, count] of cases) {
      const { selector, make, last } = LONG[shape];
      const reply = make(size);
      const expected = count ?? reply.split('**').length >> 1;
      await watchFrames();
      await sendInNewConversation(`long ${shape} ${size}`);
      const state = await waitFor(`the ${shape} rendered whole`, async () => {
        const s = await replyState(selector);
        return s && !s.asWritten && s.count === expected && s;
      }, { timeoutMs: PAGE_MS, intervalMs: 100 });
      note(`${shape} ${size}: ${state.count} rendered; longest frame gap while streaming and rendering ${await longestFrameGap()} ms`);
      assert.ok(state.text.includes(last(size)), `${shape}: its end is shown`);
      assert.ok(!state.text.includes('**') && !state.text.includes('| 1 |'), `${shape}: no Markdown shows as written`);
      await screenshot(`long-${shape}.png`);
    }
  }));

  it('a conversation holding a long reply opens at its end', { timeout: TEST_MS }, () => kept(async () => {
    for (const [shape, size] of cases) {
      const { last } = LONG[shape];
      const titles = await run.exec(`return [...document.querySelectorAll('.sidebar-list button')]
        .map((b) => b.querySelector('.sidebar-item-title')?.textContent);`);
      const at = titles.indexOf(`long ${shape} ${size}`);
      const other = titles.findIndex((t, i) => i !== at);
      assert.ok(at >= 0 && other >= 0, `conversations ${JSON.stringify(titles)}`);
      await (await run.session.findAll('.sidebar-list button'))[other].click();
      await watchFrames();
      // Checked in the task of the click: the end is there before any frame.
      const opened = await run.exec(`
        const t0 = performance.now();
        document.querySelectorAll('.sidebar-list button')[${at}].click();
        window.__e2eClick = performance.now() - t0;
        const list = document.querySelector('.message-list');
        return { end: list.textContent.includes(${JSON.stringify(last(size))}),
          atEnd: list.scrollHeight - list.scrollTop - list.clientHeight <= 4 };`);
      assert.deepEqual(opened, { end: true, atEnd: true }, `${shape}: opens showing its end`);
      await new Promise((r) => setTimeout(r, 3000));
      const list = await run.exec(`const list = document.querySelector('.message-list');
        return { atEnd: list.scrollHeight - list.scrollTop - list.clientHeight <= 4, text: list.textContent };`);
      assert.ok(list.atEnd, `${shape}: still at its end once whole`);
      note(`opening ${shape} ${size}: longest frame gap ${await longestFrameGap()} ms (click ${Math.round(await run.exec('return window.__e2eClick'))} ms)`);
    }
  }));
});
