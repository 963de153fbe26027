// The journeys a user takes, end to end: the built program in its real window
// under Xvfb, driven through WebKitWebDriver, running the bundled gateway,
// which streams its replies from a fake model provider on loopback.
// Run through e2e/run.sh, which keeps the whole run off the network.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  AppRun, artifactsDir, freePort, GATEWAY_START_MS, gatewayPids, isAlive, JOURNEY_MS, onLongWait, PAGE_MS, printArtifacts,
  processStartUptimeMs, readIfExists, startSessionBus, startXvfb, suiteMarker, sweep, uptimeMs, waitFor,
} from './support/harness.mjs';
import { startFakeProvider, FAKE_MODEL } from './support/fake-provider.mjs';
import { Keys } from './support/webdriver.mjs';

const API_KEY = 'sk-e2e-local-provider-key';
const FIRST_MESSAGE = 'Hello from the e2e journey';
const SECOND_MESSAGE = 'And a second message after the crash';
const THIRD_MESSAGE = 'A message on the second launch';

let xvfb;
let bus;
let provider;
let home;
let run; // the program run that the current journey drives
const runs = [];
const done = new Set(); // journeys that passed; later ones depend on them
fs.rmSync(artifactsDir, { recursive: true, force: true });
fs.mkdirSync(artifactsDir, { recursive: true });
const requestsFile = path.join(artifactsDir, 'provider-requests.jsonl');

async function launch(name, env = {}) {
  // One program at a time: an earlier run that a failed journey left behind goes first.
  for (const r of runs) await r.stop();
  run = new AppRun({ name, home, display: xvfb.display, bus: bus.address, env });
  runs.push(run);
  await run.start();
  await waitFor('the page to load', () => run.exec(
    'return document.readyState === "complete" && !!window.__MOSSGROVE_SHELL__ && location.href'), { timeoutMs: PAGE_MS });
  await run.captureConsole();
  return run;
}

let journeyStart = Date.now();
/** Prints how far a journey has come, so that CI's log shows where time goes. */
function note(text) {
  console.log(`    [${((Date.now() - journeyStart) / 1000).toFixed(1)} s] ${text}`);
}

onLongWait((what, ms) => note(`${what}: ${(ms / 1000).toFixed(1)} s`));

/** Wraps a journey: on failure its logs, page and screenshot are kept and printed. */
function journey(number, title, needs, body) {
  const slug = `journey-${number}`;
  it(`${number}. ${title}`, { timeout: JOURNEY_MS }, async (t) => {
    const missing = needs.filter((n) => !done.has(n));
    if (missing.length) {
      t.skip(`needs journey ${missing.join(', ')}`);
      return;
    }
    journeyStart = Date.now();
    try {
      await body(t);
      done.add(number);
    } catch (error) {
      const dest = path.join(artifactsDir, slug);
      if (run) await run.saveArtifacts(dest).catch(() => {});
      if (fs.existsSync(requestsFile)) fs.copyFileSync(requestsFile, path.join(dest, 'provider-requests.jsonl'));
      console.error(`\n==== journey ${number} failed: ${error.stack}\n==== kept in ${dest}`);
      printArtifacts(dest);
      throw error;
    }
  });
}

const statusText = () => run.text('.status-bar');

/** Text of each message bubble on screen, in order, with its role. */
const bubbles = () => run.exec(`return [...document.querySelectorAll('.message-list .message-bubble')].map((b) => ({
  role: b.classList.contains('message-user') ? 'user' : 'assistant',
  text: b.textContent,
  // The dots of a reply awaited, before any text; a cue after the text of one still under way.
  typing: !!b.querySelector('.typing-indicator:not(.typing-indicator--after)'),
  cue: !!b.querySelector('.typing-indicator--after'),
}));`);

const providerChats = () => provider.chatRequests();

/** The user's words as the gateway forwarded them (their last line). */
function forwardedUserText(request) {
  const messages = request.body?.messages ?? [];
  const user = messages.filter((m) => m.role === 'user').at(-1);
  if (!user) return '';
  return typeof user.content === 'string' ? user.content
    : user.content.filter((p) => p.type === 'text').map((p) => p.text).join('\n');
}

/** Records in the page what the reply bubble shows at every change, from now on. */
function watchReply() {
  return run.exec(`
    const list = document.querySelector('.message-list');
    const seen = window.__e2eReply = [];
    const before = list.querySelectorAll('.message-assistant').length;
    const look = () => {
      const all = list.querySelectorAll('.message-assistant');
      const last = all.length > before ? all[all.length - 1] : null;
      const awaited = last && last.querySelector('.typing-indicator:not(.typing-indicator--after)');
      const entry = last ? (awaited ? '<typing>' : last.textContent) : '<none>';
      if (seen[seen.length - 1] !== entry) seen.push(entry);
    };
    window.__e2eReplyObserver && window.__e2eReplyObserver.disconnect();
    window.__e2eReplyObserver = new MutationObserver(look);
    window.__e2eReplyObserver.observe(list, { subtree: true, childList: true, characterData: true });
    look();
  `);
}

/** The lock file the gateway keeps for the state folder while it runs. */
function gatewayLockFile(stateDir) {
  const hash = crypto.createHash('sha256').update(path.join(stateDir, 'openclaw.json')).digest('hex').slice(0, 8);
  return path.join(os.tmpdir(), `openclaw-${process.getuid()}`, `gateway.${hash}.lock`);
}

/** After the program's exit: neither the gateway nor anything it started is left. */
async function noGatewayLeft(pids) {
  const describe = () => [...new Set([...pids.filter(isAlive), ...run.gatewayPids()])]
    .map((pid) => `${pid} ${readIfExists(`/proc/${pid}/cmdline`).split('\0').slice(0, 3).join(' ')} ` +
      `${(/State:\s+(.*)/.exec(readIfExists(`/proc/${pid}/status`)) || [])[1] ?? ''}`);
  const lingering = describe();
  if (lingering.length) note(`still there at the exit: ${lingering.join('; ')}`);
  // The kernel may take a moment to tear down a killed process on a busy machine.
  await waitFor('no gateway process left', () => describe().length === 0, { timeoutMs: 5000, intervalMs: 50 })
    .catch(() => assert.fail(`gateway processes left after the exit: ${describe().join('; ')}`));
}

async function typeAndSend(text) {
  const input = await run.session.find('.message-input-field');
  await waitFor('the message input to be enabled', () => input.enabled(), { timeoutMs: PAGE_MS });
  await input.type(text + Keys.ENTER);
}

/** Sends `text` and waits for its reply to stand as the last assistant message. */
async function chatExchange(text) {
  const before = providerChats().length;
  await watchReply();
  await typeAndSend(text);
  const request = await waitFor(`the provider to receive "${text}"`, () => providerChats()
    .slice(before).find((r) => forwardedUserText(r).endsWith(text)), { timeoutMs: PAGE_MS });
  assert.equal(request.body.stream, true, 'the gateway asks for a streamed reply');
  assert.equal(request.body.model, FAKE_MODEL);
  const final = `Reply ${providerChats().indexOf(request) + 1}: received "${text}".`;
  await waitFor('the whole reply on screen', async () => {
    const seen = await run.exec('return window.__e2eReply');
    const last = seen[seen.length - 1] ?? '';
    return last.startsWith(final) && last.includes('Done.');
  }, { timeoutMs: PAGE_MS });
  // The whole text may come before the run's end, which files it and takes the cue away.
  await waitFor('the reply filed', async () => {
    const last = (await bubbles()).at(-1);
    return last?.role === 'assistant' && !last.typing && !last.cue;
  }, { timeoutMs: PAGE_MS });
  return run.exec('return window.__e2eReply');
}

/** Opens a fresh conversation with "+ 新建会话". */
async function newConversation() {
  await (await run.session.find('.sidebar-new-btn')).click();
  await waitFor('an empty new conversation', async () => (await bubbles()).length === 0);
}

/** Opens the conversation whose sidebar title is `title`. */
async function openConversation(title) {
  const titles = await run.exec(`return [...document.querySelectorAll('.sidebar-list button')]
    .map((b) => b.querySelector('.sidebar-item-title')?.textContent);`);
  const at = titles.indexOf(title);
  assert.ok(at >= 0, `no conversation titled "${title}" in the sidebar (${JSON.stringify(titles)})`);
  await (await run.session.findAll('.sidebar-list button'))[at].click();
}

/** From now on, notes whether a "未收到回复" note was ever on screen. */
function watchNoReplyNotes() {
  return run.exec(`
    window.__e2eNoReplySeen = false;
    const look = () => {
      if (document.querySelector('.message-ending--noReply')) window.__e2eNoReplySeen = true;
    };
    window.__e2eNoteObserver && window.__e2eNoteObserver.disconnect();
    window.__e2eNoteObserver = new MutationObserver(look);
    window.__e2eNoteObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
  `);
}

/** Waits until the reply in progress of the open conversation shows text. */
function replyStreaming() {
  return waitFor('the reply to stream', async () => {
    const last = (await bubbles()).at(-1);
    return last?.role === 'assistant' && !last.typing && last.text.startsWith('Reply');
  }, { timeoutMs: PAGE_MS, intervalMs: 50 });
}

/** The provider's request that carries `text`, among those from index `since` on. */
function requestFor(text, since) {
  return waitFor(`the provider to receive "${text}"`, () => providerChats()
    .slice(since).find((r) => forwardedUserText(r).endsWith(text)), { timeoutMs: PAGE_MS });
}

/** The start of the answer to `request`, as the page shows it. */
const answerTo = (request, text) => `Reply ${providerChats().indexOf(request) + 1}: received "${text}".`;

/** Bubbles of the open conversation once they read `expected` (texts; answers by their start). */
async function conversationShows(what, expected) {
  let shown = [];
  try {
    return await waitFor(what, async () => {
      shown = await bubbles();
      return shown.length === expected.length && shown.every((b, i) => b.role === expected[i].role && !b.typing &&
        (b.role === 'user' ? b.text === expected[i].text : b.text.startsWith(expected[i].text) && b.text.includes('Done.')));
    }, { timeoutMs: PAGE_MS });
  } catch (error) {
    const brief = shown.map((b) => `${b.role}: ${b.typing ? '<typing>' : b.text.slice(0, 60)}`);
    throw new Error(`${error.message}\n  expected ${JSON.stringify(expected)}\n  shown ${JSON.stringify(brief, null, 2)}`);
  }
}

/** Bubbles of the open conversation once they are exactly `expected` (no typing indicator), and still so a moment later. */
async function conversationShowsExactly(what, expected) {
  const matches = async () => {
    const shown = await bubbles();
    return shown.length === expected.length &&
      shown.every((b, i) => b.role === expected[i].role && !b.typing && !b.cue && b.text === expected[i].text);
  };
  let shown = [];
  try {
    await waitFor(what, async () => { shown = await bubbles(); return matches(); }, { timeoutMs: PAGE_MS, intervalMs: 50 });
    // An indicator that would stay comes back at once, with the next render.
    await new Promise((r) => setTimeout(r, 1000));
    shown = await bubbles();
    assert.ok(await matches(), 'unchanged a moment later');
  } catch (error) {
    const brief = shown.map((b) => `${b.role}: ${b.typing ? '<typing>' : b.text.slice(0, 80)}`);
    throw new Error(`${error.message}\n  expected ${JSON.stringify(expected)}\n  shown ${JSON.stringify(brief, null, 2)}`);
  }
}

/**
 * Opens a second connection of the page's device to the gateway, beside the
 * page's own, that keeps every event the gateway sends in window.__e2eEvents:
 * what the gateway told the page, for the record and for the checks.
 */
async function recordGatewayEvents() {
  const outcome = await run.session.executeAsync(`
    const done = arguments[0];
    const shell = window.__MOSSGROVE_SHELL__;
    window.__e2eEvents = [];
    (async () => {
      const info = await shell.invoke('get_gateway_info', {});
      const device = await shell.invoke('get_device_info', {});
      const socket = new WebSocket('ws://127.0.0.1:' + info.port);
      window.__e2eRecorder = socket;
      const scopes = ['operator.admin', 'operator.read', 'operator.write', 'operator.approvals'];
      socket.onmessage = async (message) => {
        const frame = JSON.parse(message.data);
        if (frame.type === 'res' && frame.id === 'e2e-connect') {
          done(frame.ok ? 'connected' : 'refused: ' + JSON.stringify(frame.error));
        } else if (frame.type === 'event' && frame.event === 'connect.challenge') {
          const nonce = frame.payload.nonce;
          const signedAt = Date.now();
          const text = ['v2', device.device_id, 'openclaw-macos', 'ui', 'operator', scopes.join(','), String(signedAt),
            info.token, nonce].join('|');
          const signature = await shell.invoke('sign_device_auth', { payload: text });
          socket.send(JSON.stringify({ type: 'req', id: 'e2e-connect', method: 'connect', params: {
            minProtocol: 3, maxProtocol: 3,
            client: { id: 'openclaw-macos', version: '0.1.0', platform: navigator.platform || 'desktop', mode: 'ui' },
            role: 'operator', scopes, caps: [], auth: { token: info.token },
            userAgent: navigator.userAgent, locale: navigator.language,
            device: { id: device.device_id, publicKey: device.public_key, signature, signedAt, nonce } } }));
        } else if (frame.type === 'event') {
          window.__e2eEvents.push({ at: Date.now(), event: frame.event, payload: frame.payload });
        }
      };
      socket.onclose = (e) => done('closed ' + e.code);
    })().catch((e) => done('failed: ' + String(e && e.message || e)));`);
  assert.equal(outcome, 'connected', 'the recording connection is accepted');
}

/** The events recorded since `recordGatewayEvents`, and a copy in the artifacts under `name`. */
async function recordedEvents(name) {
  const events = await run.exec('return window.__e2eEvents');
  fs.writeFileSync(path.join(artifactsDir, name), events.map((e) => JSON.stringify(e)).join('\n') + '\n');
  return events;
}

/** Resizes the window to show a page of `width` by `height`. */
async function resizeWindow(width, height) {
  await run.session.cmd('POST', '/window/rect', { width, height });
  await waitFor(`a ${width}x${height} window`, () => run.exec(
    'return innerWidth === arguments[0] && innerHeight === arguments[1]', width, height), { timeoutMs: 10_000 });
}

/** A picture of the whole screen in the artifacts, where ImageMagick is at hand. */
async function screenshot(name) {
  const file = path.join(artifactsDir, name);
  // The web process paints on its own schedule: let it finish what the last change asked for.
  await run.session.executeAsync(`const done = arguments[0];
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
  await new Promise((r) => setTimeout(r, 500));
  try {
    execFileSync('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' });
    note(`screenshot ${file}`);
  } catch {
    note(`no screenshot ${name} (ImageMagick's import is not available)`);
  }
}

describe('Mossgrove end to end', () => {
  before(async () => {
    xvfb = await startXvfb();
    bus = await startSessionBus();
    provider = await startFakeProvider({ recordFile: requestsFile, firstChunkDelayMs: 2500, chunkDelayMs: 600, chunks: 6 });
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'mossgrove-e2e-home-'));
  });

  after(async () => {
    for (const r of runs) await r.stop();
    if (home) {
      const left = gatewayPids(path.join(home, '.mossgrove'));
      for (const pid of left) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    }
    await provider?.close();
    bus?.stop();
    sweep(suiteMarker);
    await xvfb?.stop();
    if (home) fs.rmSync(home, { recursive: true, force: true });
    for (const r of runs) fs.rmSync(r.dir, { recursive: true, force: true });
  });

  journey(1, 'first launch shows the setup wizard; an offline key test fails with 网络连接失败', [], async () => {
    await launch('first');
    await waitFor('the setup wizard', () => run.exec('return !!document.querySelector(".setup-wizard")'), { timeoutMs: PAGE_MS });
    const wizard = await run.exec(`
      const q = (s) => document.querySelector(s);
      const items = [...document.querySelectorAll('.provider-item')];
      return {
        heading: q('.setup-providers h2')?.textContent,
        subtitle: q('.setup-providers .subtitle')?.textContent,
        providers: items.map((b) => ({ name: b.querySelector('.provider-name')?.textContent,
          active: b.classList.contains('provider-item--active'), disabled: b.disabled })),
        title: q('.config-header h3')?.textContent,
        enabledBadge: q('.config-badge--enabled')?.textContent,
        testButton: q('.btn-test')?.textContent, testDisabled: q('.btn-test')?.disabled,
        finish: !!q('.btn-complete'),
        models: [...document.querySelectorAll('.model-item .model-id')].map((e) => e.textContent),
      };`);
    assert.deepEqual(wizard, {
      heading: '设置模型提供商',
      subtitle: '选择 AI Provider',
      providers: [
        { name: 'OpenAI', active: false, disabled: true },
        { name: 'DeepSeek', active: true, disabled: false },
        { name: 'Custom', active: false, disabled: true },
      ],
      title: ' DeepSeek 提供商设置',
      enabledBadge: '已开启',
      testButton: '📡 测试连接',
      testDisabled: true,
      finish: false,
      models: ['deepseek-chat', 'deepseek-reasoner'],
    });

    const key = await run.session.find('#api-key-input');
    await key.type('   ');
    assert.equal(await run.exec('return document.querySelector(".btn-test").disabled'), true,
      'a key of blanks keeps the test button disabled');
    await key.type('sk-e2e-offline-key');
    await waitFor('the test button to be enabled', () => run.exec('return !document.querySelector(".btn-test").disabled'));
    await (await run.session.find('.btn-test')).click();
    const error = await waitFor('the key test to fail', () => run.text('.setup-error'), { timeoutMs: 60_000 });
    assert.equal(error, '网络连接失败');
    assert.equal(await run.exec('return !!document.querySelector(".btn-complete")'), false);
    assert.equal(providerChats().length, 0, 'the key test goes to DeepSeek, not to the local provider');
  });

  journey(2, 'setup with a custom provider on loopback starts the gateway and the page connects', [1], async () => {
    await run.exec(`
      window.__e2eStates = [];
      window.__MOSSGROVE_SHELL__.listen('gateway-state-changed', (s) => window.__e2eStates.push(s));`);
    const saved = await run.invoke('save_provider_config', { config: {
      provider_type: 'custom', api_key: API_KEY, model: FAKE_MODEL,
      base_url: provider.baseUrl, api_type: 'openai-compatible',
    } });
    assert.equal(saved.ok, true, `save_provider_config: ${JSON.stringify(saved)}`);
    const completed = await run.invoke('complete_setup');
    assert.equal(completed.ok, true, `complete_setup: ${JSON.stringify(completed)}`);

    const states = await waitFor('the gateway to report Running', async () => {
      const s = await run.exec('return window.__e2eStates');
      return s.includes('Running') && s;
    }, { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    assert.deepEqual(states.slice(states.indexOf('Starting')), ['Starting', 'Running'],
      `the page saw Starting then Running (${states.join(', ')})`);
    assert.equal(run.gatewayPids().length, 1, 'one gateway process runs');

    const openclaw = JSON.parse(fs.readFileSync(path.join(run.stateDir, 'openclaw.json'), 'utf8'));
    const id = `custom-127-0-0-1-${provider.port}`;
    assert.equal(openclaw.models.providers[id].baseUrl, provider.baseUrl);
    assert.equal(openclaw.agents.defaults.model.primary, `${id}/${FAKE_MODEL}`);

    // The wizard was bypassed, so the page shows the chat view once it loads again.
    await run.exec('location.reload()');
    await waitFor('the chat view', () => run.exec(
      'return document.readyState === "complete" && !!document.querySelector(".chat-view")'), { timeoutMs: PAGE_MS });
    await run.captureConsole();
    await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: PAGE_MS });
    const gatewayLog = readIfExists(run.gatewayLog);
    assert.ok(!gatewayLog.includes('pairing required'), 'the gateway accepted the device signature');
  });

  journey(3, 'a message gets a streamed reply rendered as Markdown, filed under its conversation', [2], async () => {
    assert.equal(await run.text('.sidebar-empty'), '暂无会话');
    const seen = await chatExchange(FIRST_MESSAGE);
    // Typing indicator first, then the reply growing piece by piece.
    assert.equal(seen.find((s) => s !== '<none>'), '<typing>', `typing indicator first (${JSON.stringify(seen)})`);
    const texts = seen.filter((s) => s !== '<none>' && s !== '<typing>');
    // At least one step of the reply shows before the whole of it. (The
    // gateway and the page may merge steps on a busy machine, and Markdown may
    // hide a few characters of a step when its syntax closes, so steps are
    // judged against the whole reply.)
    assert.ok(texts.length >= 2, `the reply grows in steps (${JSON.stringify(seen)})`);
    const whole = texts[texts.length - 1];
    for (const partial of texts.slice(0, -1)) {
      assert.ok(partial.length > 0 && partial.length < whole.length, `a step shows part of the reply (${JSON.stringify(texts)})`);
    }

    const sidebar = await run.exec(`return [...document.querySelectorAll('.sidebar-list button')].map((b) => ({
      title: b.querySelector('.sidebar-item-title')?.textContent,
      time: b.querySelector('.sidebar-item-time')?.textContent,
      active: b.getAttribute('aria-current') }));`);
    assert.deepEqual(sidebar, [{ title: FIRST_MESSAGE, time: '刚刚', active: 'true' }]);

    // A new conversation shows nothing: the reply is no longer a stream but a
    // message filed under the first conversation, where it shows again.
    await (await run.session.find('.sidebar-new-btn')).click();
    await waitFor('an empty new conversation', async () => (await bubbles()).length === 0);
    await (await run.session.find('.sidebar-list button')).click();
    const shown = await waitFor('the first conversation again', async () => {
      const b = await bubbles();
      return b.length === 2 && b;
    });
    assert.equal(shown[0].role, 'user');
    assert.equal(shown[0].text, FIRST_MESSAGE);
    assert.equal(shown[1].role, 'assistant');
    assert.ok(!shown[1].typing);

    const rendered = await run.exec(`
      const reply = document.querySelector('.message-assistant .message-markdown');
      const code = reply && reply.querySelector('pre code');
      return {
        strong: reply?.querySelector('strong')?.textContent,
        asterisks: reply?.textContent.includes('**'),
        codeClasses: code ? [...code.classList] : [],
        keyword: code?.querySelector('.hljs-keyword')?.textContent,
        codeText: code?.textContent,
      };`);
    assert.equal(rendered.strong, 'received');
    assert.equal(rendered.asterisks, false);
    assert.ok(rendered.codeClasses.includes('hljs'), `highlighted code (${rendered.codeClasses})`);
    assert.ok(rendered.codeClasses.includes('language-js'));
    assert.equal(rendered.keyword, 'const');
    assert.equal(rendered.codeText, 'const answer = 41;\nconsole.log(answer);\n');
  });

  journey(4, 'the gateway killed from outside is restarted 5 s later and the page reconnects', [3], async () => {
    const [old] = run.gatewayPids();
    assert.ok(old, 'a gateway runs');
    const killedAt = uptimeMs();
    process.kill(old, 'SIGKILL');
    await waitFor('the status 已断开', async () => (await statusText()) === '已断开', { timeoutMs: PAGE_MS, intervalMs: 50 });

    const fresh = await waitFor('a new gateway process', () => run.gatewayPids().find((p) => p !== old),
      { timeoutMs: GATEWAY_START_MS, intervalMs: 100 });
    const delay = processStartUptimeMs(fresh) - killedAt;
    assert.ok(delay >= 4800, `the restart waits 5 s (it came after ${delay} ms)`);
    assert.ok(delay < 20_000, `the restart comes about 5 s later (it came after ${delay} ms)`);
    assert.match(readIfExists(run.gatewayLog), /gateway exited: signal: 9 \(SIGKILL\) \(gen=\d+\)/);
    assert.match(readIfExists(run.appLog), /gateway unexpected exit — restart attempt 1\/3/);

    await waitFor('the page to reconnect by itself', async () => (await statusText()) === '已连接',
      { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    await chatExchange(SECOND_MESSAGE);
    const shown = await bubbles();
    assert.deepEqual(shown.map((b) => b.role), ['user', 'assistant', 'user', 'assistant']);
    assert.ok(shown[1].text.startsWith(`Reply 1: received "${FIRST_MESSAGE}".`), 'the first reply is kept');
  });

  journey(5, 'follow-ups while a reply streams are answered in their conversation, in order, with no false note', [2], async () => {
    const questions = ['What is the first thing?', 'A follow-up while it streams', 'And a third, right after'];
    await newConversation();
    await watchNoReplyNotes();
    const since = providerChats().length;
    const finished = provider.finished();
    await typeAndSend(questions[0]);
    await replyStreaming();
    // The gateway queues both while the first reply runs and answers each in a turn of its own.
    await typeAndSend(questions[1]);
    await typeAndSend(questions[2]);
    const requests = [];
    for (const q of questions) requests.push(await requestFor(q, since));
    assert.equal(new Set(requests).size, 3, 'one request to the model per question');
    await waitFor('the provider to finish the three replies', () => provider.finished() >= finished + 3,
      { timeoutMs: 120_000, intervalMs: 250 });
    await conversationShows('the three questions, then their answers in the same order', [
      ...questions.map((text) => ({ role: 'user', text })),
      ...questions.map((text, i) => ({ role: 'assistant', text: answerTo(requests[i], text) })),
    ]);
    assert.equal(await run.exec('return window.__e2eNoReplySeen'), false, 'no "未收到回复" for a queued send');
  });

  journey(6, 'a new conversation while the old one streams: each answer stays in its own conversation', [2], async () => {
    const [first, followUp, other] = ['Conversation A asks', 'A follows up while it streams', 'Conversation B asks'];
    await newConversation();
    await watchNoReplyNotes();
    const since = providerChats().length;
    const finished = provider.finished();
    await typeAndSend(first);
    await replyStreaming();
    await typeAndSend(followUp);
    await newConversation();
    await typeAndSend(other);
    const [a1, a2, b] = [await requestFor(first, since), await requestFor(followUp, since), await requestFor(other, since)];
    await waitFor('the provider to finish the three replies', () => provider.finished() >= finished + 3,
      { timeoutMs: 120_000, intervalMs: 250 });

    const expectB = [{ role: 'user', text: other }, { role: 'assistant', text: answerTo(b, other) }];
    await conversationShows('conversation B with its own answer only', expectB);
    await screenshot('journey-6-conversation-b.png');
    await openConversation(first);
    await conversationShows('conversation A with both its answers, in order', [
      { role: 'user', text: first },
      { role: 'user', text: followUp },
      { role: 'assistant', text: answerTo(a1, first) },
      { role: 'assistant', text: answerTo(a2, followUp) },
    ]);
    assert.equal(await run.text('.sidebar-item--active .sidebar-item-title'), first, 'A is the open conversation');
    await screenshot('journey-6-conversation-a.png');
    assert.equal(await run.exec('return window.__e2eNoReplySeen'), false, 'no "未收到回复" for the queued follow-up');
    await openConversation(other);
    await conversationShows('conversation B unchanged', expectB);
  });

  journey(7, 'closing the window lets the gateway end by itself, the window goes at once and the program exits with status 0', [2], async () => {
    const pids = run.gatewayPids();
    assert.equal(pids.length, 1, 'a gateway runs before the close');
    const lock = gatewayLockFile(run.stateDir);
    assert.ok(fs.existsSync(lock), `the gateway holds its lock file ${lock}`);
    assert.ok(run.windowCount() > 0, 'the window is there before the close');
    const closed = Date.now();
    run.closeWindow();
    await waitFor('the window to go', () => run.windowCount() === 0, { timeoutMs: 1000, intervalMs: 20 });
    note(`window gone after ${Date.now() - closed} ms; program ${isAlive(run.pid) ? 'still waiting for the stop' : 'already ended'}`);
    const status = await run.waitForExit(30_000);
    note(`program ended ${Date.now() - closed} ms after the close`);
    assert.equal(status, 0, 'exit status');
    assert.match(readIfExists(run.gatewayLog), /received SIGTERM; shutting down/);
    assert.equal(fs.existsSync(lock), false, 'the gateway removed its lock file');
    await noGatewayLeft(pids);
    await run.stop();
  });

  journey(8, 'a second launch with setup complete starts the gateway and shows the chat view', [2], async () => {
    await launch('second');
    await waitFor('the chat view', () => run.exec('return !!document.querySelector(".chat-view")'), { timeoutMs: PAGE_MS });
    assert.equal(await run.exec('return !!document.querySelector(".setup-wizard")'), false);
    await waitFor('the gateway to start by itself', () => run.gatewayPids().length === 1, { timeoutMs: GATEWAY_START_MS });
    await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    assert.equal(await run.text('.sidebar-empty'), '暂无会话', 'a new launch starts with no conversations');
    assert.deepEqual(await bubbles(), []);
    await chatExchange(THIRD_MESSAGE);

    const pids = run.gatewayPids();
    run.closeWindow();
    assert.equal(await run.waitForExit(30_000), 0, 'exit status');
    await noGatewayLeft(pids);
    await run.stop();
  });

  journey(9, 'a page of another origin cannot call a command', [2], async () => {
    await launch('third');
    await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    const [gateway] = run.gatewayPids();
    // With setup complete the settings hold the API key, which get_config
    // would hand out. Frames of other origins try every way in: the bridge
    // object (their own or the parent's), and the raw message channel with no
    // token or a guessed one. The shell may refuse to load the http frame at
    // all; either way no command may get through.
    const attempts = `
      (async () => {
        const results = { origin: String(location.origin), hasShell: !!window.__MOSSGROVE_SHELL__ };
        const attempt = async (label, call) => {
          try {
            const v = await Promise.race([call(), new Promise((_, no) => setTimeout(() => no('no answer'), 4000))]);
            results[label] = { answered: true, value: v };
          } catch (e) { results[label] = { answered: false, error: String(e && e.message || e) }; }
        };
        const tries = [];
        for (const command of ['get_config', 'stop_gateway']) {
          tries.push(attempt('own bridge ' + command, () => window.__MOSSGROVE_SHELL__.invoke(command, {})));
          tries.push(attempt('parent bridge ' + command, () => parent.__MOSSGROVE_SHELL__.invoke(command, {})));
          const ch = () => window.webkit.messageHandlers.mossgrove;
          tries.push(attempt('raw ' + command, () => ch().postMessage(JSON.stringify({ command, args: {} }))));
          tries.push(attempt('raw guessed token ' + command,
            () => ch().postMessage(JSON.stringify({ token: '', command, args: {} }))));
        }
        await Promise.all(tries);
        parent.postMessage({ e2eOtherOrigin: results }, '*');
      })();`;
    const served = [];
    const server = http.createServer((req, res) => {
      served.push(req.url);
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><script>${attempts}</script>`);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const other = `http://127.0.0.1:${server.address().port}`;
    try {
      const sandboxedFrame = await run.session.execute(`
        const [other] = arguments;
        window.__e2eReports = [];
        window.addEventListener('message', (e) => {
          if (e.data && e.data.e2eOtherOrigin) window.__e2eReports.push(e.data.e2eOtherOrigin);
        });
        const frame = (setup) => {
          const f = document.createElement('iframe');
          f.style.display = 'none';
          setup(f);
          document.body.appendChild(f);
          return window.frames.length - 1;
        };
        const index = frame((f) => { f.setAttribute('sandbox', 'allow-scripts'); });
        frame((f) => { f.src = other + '/frame.html'; });
        return index;`, other);
      // The page's content security policy runs no inline script, so the
      // sandboxed frame's attempts are run there through the driver.
      await run.session.cmd('POST', '/frame', { id: sandboxedFrame });
      await run.session.execute(attempts);
      await run.session.cmd('POST', '/frame/parent', {});
      const reports = await run.session.executeAsync(`
        const done = arguments[0];
        const reports = window.__e2eReports;
        // The sandboxed frame always reports; the http frame only if it was loaded.
        const started = Date.now();
        const wait = () => {
          const sandboxed = reports.some((r) => r.origin === 'null');
          if ((sandboxed && reports.length >= 2) || (sandboxed && Date.now() - started > 10000) || Date.now() - started > 30000) {
            done(reports);
          } else setTimeout(wait, 100);
        };
        wait();`);
      assert.ok(!JSON.stringify(reports).includes(API_KEY), 'the API key never reached another origin');
      const sandboxed = reports.find((r) => r.origin === 'null');
      assert.ok(sandboxed, `the sandboxed frame reported (${JSON.stringify(reports)})`);
      for (const report of reports) {
        assert.equal(report.hasShell, false, `${report.origin}: no bridge object in another origin`);
        for (const [label, outcome] of Object.entries(report)) {
          if (typeof outcome !== 'object') continue;
          const refusal = typeof outcome.value === 'string' && /"ok"\s*:\s*false/.test(outcome.value);
          assert.ok(!outcome.answered || refusal, `${report.origin}: ${label} must be refused, got ${JSON.stringify(outcome)}`);
        }
      }

      // Nor may the window itself be led to another origin.
      await run.exec('location.assign(arguments[0])', `${other}/top.html`);
      await run.exec('window.open(arguments[0])', `${other}/popup.html`);
      await new Promise((r) => setTimeout(r, 3000)); // a refused load leaves no trace to wait on
      assert.match(await run.exec('return location.href'), /^mossgrove:\/\/localhost\//, 'the window stays on its own page');
      assert.ok(!served.includes('/top.html') && !served.includes('/popup.html'), `nothing was loaded (${served})`);

      // stop_gateway did not act: the same gateway still serves the page.
      assert.deepEqual(run.gatewayPids(), [gateway], 'the gateway was not stopped');
      assert.equal(await statusText(), '已连接');
      const state = await run.invoke('get_gateway_state');
      assert.deepEqual(state, { ok: true, value: 'Running' });

      const pids = run.gatewayPids();
      run.closeWindow();
      assert.equal(await run.waitForExit(30_000), 0, 'exit status');
      await noGatewayLeft(pids);
    } finally {
      server.close();
    }
  });

  journey(10, 'the page reaches its gateway and no other service on the loopback', [2], async () => {
    await launch('policy');
    await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    // The fake provider is such a service, and it records every request.
    const tries = await run.session.executeAsync(`
      const [port, done] = arguments;
      const socket = () => new Promise((resolve) => {
        try {
          const s = new WebSocket('ws://127.0.0.1:' + port + '/page-probe-socket');
          s.onerror = s.onclose = () => resolve('closed');
        } catch (e) { resolve('refused: ' + e.message); }
      });
      Promise.all([
        fetch('http://127.0.0.1:' + port + '/page-probe-fetch').then(() => 'answered', (e) => 'refused: ' + e.message),
        socket(),
      ]).then(done);`, provider.port);
    await new Promise((r) => setTimeout(r, 1000));
    const probes = provider.requests.filter((r) => r.url.startsWith('/page-probe'));
    assert.deepEqual(probes, [], `the provider heard from the page (${JSON.stringify(tries)})`);
    assert.ok(tries.every((t) => t.startsWith('refused')), `both were refused (${JSON.stringify(tries)})`);
    assert.equal(await statusText(), '已连接', 'the chat stays connected');

    const pids = run.gatewayPids();
    run.closeWindow();
    assert.equal(await run.waitForExit(30_000), 0, 'exit status');
    await noGatewayLeft(pids);
  });
  journey(11, 'a send the gateway answers without a run leaves no typing indicator, idle or while another conversation streams', [2], async () => {
    await launch('commands');
    await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    await watchNoReplyNotes();
    const since = providerChats().length;
    // The gateway stops a conversation's runs on these words and answers with no run.
    const onlyQuestions = (texts) => conversationShowsExactly(`the questions ${JSON.stringify(texts)} and nothing awaited`,
      texts.map((text) => ({ role: 'user', text })));

    // Idle.
    await typeAndSend('停止');
    await onlyQuestions(['停止']);
    await typeAndSend('/stop');
    await onlyQuestions(['停止', '/stop']);

    // While another conversation streams.
    const question = 'A question that streams';
    await newConversation();
    await typeAndSend(question);
    await replyStreaming();
    await newConversation();
    await typeAndSend('/stop');
    await onlyQuestions(['/stop']);
    const request = await requestFor(question, since);
    await openConversation(question);
    await conversationShows('the streaming conversation answered in full', [
      { role: 'user', text: question }, { role: 'assistant', text: answerTo(request, question) }]);

    // Later questions in those conversations are answered as ever.
    await openConversation('/stop');
    await chatExchange('After stop in B');
    await conversationShows('B: the command, then a normal exchange', [
      { role: 'user', text: '/stop' }, { role: 'user', text: 'After stop in B' },
      { role: 'assistant', text: answerTo(await requestFor('After stop in B', since), 'After stop in B') }]);
    await openConversation('停止');
    await chatExchange('After stop while idle');
    await screenshot('journey-11-after-stop.png');
    assert.equal(await run.exec('return window.__e2eNoReplySeen'), false, 'no "未收到回复" for a command');
    const commands = providerChats().slice(since).map(forwardedUserText).filter((t) => t.endsWith('/stop') || t.endsWith('停止'));
    assert.deepEqual(commands, [], 'the commands never reach the model');
    await run.stop();
  });

  journey(12, 'a question sent as the gateway dies is marked as not sent, and stays so once the page is connected again', [2], async () => {
    const lost = 'A question the frozen gateway never reads';
    await launch('lost-send');
    await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    const since = providerChats().length;
    const [gateway] = run.gatewayPids();
    assert.ok(gateway, 'a gateway runs');
    // A gateway killed while it holds a lock of its session store leaves the
    // lock behind, and the next one refuses the store for 30 minutes: it is
    // frozen only at a moment when it holds none. A lock an earlier journey's
    // gateway left names a dead process, which the next gateway takes over.
    const sessions = path.join(run.stateDir, 'agents', 'main', 'sessions');
    const deadHolder = (file) => {
      try {
        const { pid } = JSON.parse(readIfExists(path.join(sessions, file)));
        return Number.isInteger(pid) && pid > 0 && !fs.existsSync(`/proc/${pid}`);
      } catch { return false; }
    };
    const locks = () => (fs.existsSync(sessions)
      ? fs.readdirSync(sessions).filter((f) => f.endsWith('.lock') && !deadHolder(f))
      : []);
    const stopped = () => /^\S+ \(.*\) T/.test(readIfExists(`/proc/${gateway}/stat`));
    await waitFor('the gateway frozen while it holds no session lock', async () => {
      process.kill(gateway, 'SIGSTOP');
      await waitFor('the gateway to stop', stopped, { timeoutMs: 5000, intervalMs: 5 });
      if (locks().length === 0) return true;
      process.kill(gateway, 'SIGCONT');
      return false;
    }, { timeoutMs: PAGE_MS, intervalMs: 100 });
    try {
      await typeAndSend(lost);
      await waitFor('the question awaiting its answer', async () => {
        const b = await bubbles();
        return b.length === 2 && b[0].text === lost && b[1].typing;
      }, { timeoutMs: PAGE_MS, intervalMs: 50 });
    } finally {
      process.kill(gateway, 'SIGKILL');
    }
    await waitFor('the banner of the failed send', async () => (await run.text('.chat-error')) === 'Error: gateway closed (1006)',
      { timeoutMs: PAGE_MS, intervalMs: 50 });
    await waitFor('the page connected to the restarted gateway', async () => (await statusText()) === '已连接',
      { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    assert.notDeepEqual(run.gatewayPids(), [gateway], 'a new gateway runs');
    await waitFor('the banner gone', async () => (await run.text('.chat-error')) === null);
    await conversationShowsExactly('the question marked as not sent', [
      { role: 'user', text: `${lost}未发送：gateway closed (1006)` }]);
    assert.equal(await run.text('.message-user .message-send-error'), '未发送：gateway closed (1006)');
    await screenshot('journey-12-not-sent.png');

    // Nothing is sent again on its own; the next question is answered.
    await chatExchange('A question after the restart');
    await conversationShows('the marked question, then a normal exchange', [
      { role: 'user', text: `${lost}未发送：gateway closed (1006)` }, { role: 'user', text: 'A question after the restart' },
      { role: 'assistant', text: answerTo(await requestFor('A question after the restart', since), 'A question after the restart') }]);
    const forwarded = providerChats().slice(since).map(forwardedUserText);
    assert.ok(!forwarded.some((t) => t.endsWith(lost)), `the provider never got the lost question (${JSON.stringify(forwarded)})`);
    await run.stop();
  });
  journey(13, 'a side question ("/btw") is answered in its conversation, idle or while its reply streams', [2], async () => {
    await launch('side-question');
    await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    await watchNoReplyNotes();
    const since = providerChats().length;
    // The questions and the answers of the open conversation, each in order and
    // complete, with nothing awaited: how the two interleave depends on when
    // each answer came.
    const answered = (what, questions, answers) => waitFor(what, async () => {
      const shown = await bubbles();
      const asked = shown.filter((b) => b.role === 'user').map((b) => b.text);
      const replies = shown.filter((b) => b.role === 'assistant');
      return !shown.some((b) => b.typing) && JSON.stringify(asked) === JSON.stringify(questions) &&
        replies.length === answers.length && replies.every((b, i) => b.text.startsWith(answers[i]) && b.text.includes('Done.'));
    }, { timeoutMs: PAGE_MS });
    // The gateway asks the model the side question alone, wrapped in its own tags.
    const sideRequest = (question) => waitFor(`the provider to receive the side question "${question}"`, () => providerChats()
      .slice(since).find((r) => forwardedUserText(r).includes(`<btw_side_question>\n${question}\n`)), { timeoutMs: PAGE_MS });
    const sideAnswer = (request) => answerTo(request, '</btw_side_question>');

    // A side question needs a conversation the gateway already knows.
    await chatExchange('A first question');
    const first = answerTo(await requestFor('A first question', since), 'A first question');
    await typeAndSend('/btw a side question');
    const side = sideAnswer(await sideRequest('a side question'));
    await answered('the side question answered', ['A first question', '/btw a side question'], [first, side]);

    const streamed = 'A question that streams on';
    await typeAndSend(streamed);
    await replyStreaming();
    await typeAndSend('/btw another side question');
    const otherRequest = await sideRequest('another side question');
    const mainRequest = await requestFor(streamed, since);
    // Each answer is filed when it comes; the model takes as long for each, so
    // the one asked of it first comes first.
    const later = [[mainRequest, answerTo(mainRequest, streamed)], [otherRequest, sideAnswer(otherRequest)]]
      .sort(([a], [b]) => providerChats().indexOf(a) - providerChats().indexOf(b)).map(([, answer]) => answer);
    await answered('the side answer and the reply that went on beside it',
      ['A first question', '/btw a side question', streamed, '/btw another side question'], [first, side, ...later]);
    assert.equal(await run.exec('return window.__e2eNoReplySeen'), false, 'no "未收到回复" for a side question');
    await run.stop();
  });
  journey(14, 'a stream the provider breaks is answered by the gateway\'s next attempt, in its own conversation', [2], async () => {
    const question = 'Tell me a story [cut-once]';
    const other = 'Meanwhile in another conversation';
    await launch('retry');
    await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    await recordGatewayEvents();
    const since = providerChats().length;
    const cut = provider.cut();
    await typeAndSend(question);
    await waitFor('the provider to cut the stream', () => provider.cut() > cut, { timeoutMs: PAGE_MS, intervalMs: 50 });
    const first = await requestFor(question, since);
    // Until the gateway's next attempt brings text, what streamed stays, marked, under its question.
    const cutShown = await waitFor('the cut reply kept and marked', async () => {
      const b = await bubbles();
      return b.length === 2 && b[0].text === `${question}回复失败：terminated` && b[1].text.endsWith('回复已中断') && b;
    }, { timeoutMs: PAGE_MS, intervalMs: 25 });
    assert.ok(cutShown[1].text.startsWith(`Reply ${providerChats().indexOf(first) + 1}: `), `the part that streamed (${cutShown[1].text})`);
    await screenshot('journey-14-cut-marked.png');

    await newConversation();
    await typeAndSend(other);
    const retry = await waitFor('the gateway to ask the provider again', () => providerChats().slice(since)
      .find((r) => r !== first && forwardedUserText(r).endsWith(question)), { timeoutMs: PAGE_MS });
    await conversationShows('the other conversation with its own answer only', [
      { role: 'user', text: other }, { role: 'assistant', text: answerTo(await requestFor(other, since), other) }]);
    assert.equal(await run.text('.chat-error'), null, 'no error over the other conversation');

    await openConversation(question);
    await conversationShows('the answer of the second attempt, with no mark left', [
      { role: 'user', text: question }, { role: 'assistant', text: answerTo(retry, question) }]);
    assert.equal(await run.text('.chat-error'), null);
    assert.equal(await run.exec('return document.querySelectorAll(".message-reply-error, .message-ending").length'), 0);
    for (const [w, h] of [[1200, 800], [800, 600]]) {
      await resizeWindow(w, h);
      await screenshot(`journey-14-retried-answer-${w}x${h}.png`);
    }

    // What the gateway sent: the "chat" error, then the next attempt as "agent" events only.
    const events = (await recordedEvents('journey-14-gateway-events.jsonl'))
      .filter((e) => e.payload?.runId !== undefined && (e.event === 'chat' || e.event === 'agent'));
    const runId = events.find((e) => e.event === 'chat')?.payload.runId;
    const ofRun = events.filter((e) => e.payload.runId === runId);
    const error = ofRun.findIndex((e) => e.event === 'chat' && e.payload.state === 'error');
    assert.ok(error > 0, 'a chat error for the run');
    assert.equal(ofRun[error].payload.errorMessage, 'terminated');
    const after = ofRun.slice(error + 1);
    assert.deepEqual(after.filter((e) => e.event === 'chat'), [], 'no chat event for the run after its error');
    assert.deepEqual(after.map((e) => e.payload.stream === 'lifecycle' ? e.payload.data.phase : e.payload.stream)
      .filter((x, i, all) => x !== all[i - 1]), ['start', 'assistant', 'end'], 'the next attempt as agent events');
    assert.ok(after.every((e) => e.payload.sessionKey === undefined), 'the next attempt names no conversation');

    // The model has that answer as context for the next question. (The
    // gateway puts the first attempt's part right before it, in one message.)
    await chatExchange('And how does it end?');
    const next = await requestFor('And how does it end?', since);
    const context = next.body.messages.filter((m) => m.role === 'assistant')
      .map((m) => (typeof m.content === 'string' ? m.content : m.content.map((p) => p.text).join('')));
    const retried = `Reply ${providerChats().indexOf(retry) + 1}: **received** "${question}".`;
    assert.ok(context.some((c) => c.includes(retried)), `the retried answer is the context (${JSON.stringify(context)})`);

    // A next attempt that is a silent reply: its "agent" events bring the
    // start of "NO_REPLY" ("NO", "NO_R"), then nothing more of it. None of it
    // shows, and the question ends with no reply.
    const silent = 'Say nothing [cut-once] [silent]';
    await newConversation();
    await run.exec(`const seen = window.__e2eSilentSeen = [];
      new MutationObserver(() => {
        for (const b of document.querySelectorAll('.message-list .message-assistant')) seen.push(b.textContent);
      }).observe(document.querySelector('.chat-view'), { childList: true, subtree: true, characterData: true });`);
    const cutSilent = provider.cut();
    await typeAndSend(silent);
    await waitFor('the provider to cut the silent stream', () => provider.cut() > cutSilent, { timeoutMs: PAGE_MS, intervalMs: 50 });
    await conversationShowsExactly('no reply, once the next attempt has ended', [
      { role: 'user', text: silent }, { role: 'assistant', text: '未收到回复' }]);
    assert.deepEqual((await run.exec('return window.__e2eSilentSeen')).filter((t) => t.includes('NO')), [], 'no part of "NO_REPLY" shown');
    await run.stop();
  });

  journey(15, 'a provider error stays with its question, in its own conversation, through later answers and switches', [2], async () => {
    const refused = 'Check the key [status-401]';
    const failing = 'A busy provider [status-500]';
    const other = 'A question elsewhere';
    const refusal = '401 fake provider refuses with status 401';
    const failure = '500 fake provider refuses with status 500';
    await launch('errors');
    await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    const since = providerChats().length;
    const banner = () => run.text('.chat-error');

    await typeAndSend(refused);
    await conversationShowsExactly('the question marked with the provider\'s refusal', [
      { role: 'user', text: `${refused}回复失败：${refusal}` }]);
    assert.equal(await banner(), refusal, 'the banner over its conversation');

    await newConversation();
    assert.equal(await banner(), null, 'no banner over a new conversation');
    await typeAndSend(failing);
    await conversationShowsExactly('the question marked with the provider\'s failure', [
      { role: 'user', text: `${failing}回复失败：${failure}` }]);
    // The gateway tries three more times, 2, 4 and 8 s apart, each time with
    // three requests (its provider client tries twice more at once); none of
    // that shows, nor changes the mark.
    await waitFor('the gateway to give up', () => providerChats().slice(since)
      .filter((r) => forwardedUserText(r).endsWith(failing)).length === 12, { timeoutMs: 90_000, intervalMs: 250 });
    await conversationShowsExactly('the mark unchanged once the gateway gave up', [
      { role: 'user', text: `${failing}回复失败：${failure}` }]);
    assert.equal(await banner(), failure);

    await newConversation();
    await chatExchange(other);
    assert.equal(await banner(), null, 'no banner over a conversation answered');
    await conversationShows('no mark in the other conversation', [
      { role: 'user', text: other }, { role: 'assistant', text: answerTo(await requestFor(other, since), other) }]);

    await openConversation(refused);
    await conversationShowsExactly('the refused question still marked', [{ role: 'user', text: `${refused}回复失败：${refusal}` }]);
    assert.equal(await banner(), refusal);
    await chatExchange('Now with a good key');
    assert.equal(await banner(), null, 'the next send takes the banner away');
    await conversationShows('the mark kept with its question through a later answer', [
      { role: 'user', text: `${refused}回复失败：${refusal}` }, { role: 'user', text: 'Now with a good key' },
      { role: 'assistant', text: answerTo(await requestFor('Now with a good key', since), 'Now with a good key') }]);
    for (const [w, h] of [[1200, 800], [800, 600]]) {
      await resizeWindow(w, h);
      await screenshot(`journey-15-error-on-question-${w}x${h}.png`);
    }
    await openConversation(failing);
    await conversationShowsExactly('the failed question still marked', [{ role: 'user', text: `${failing}回复失败：${failure}` }]);
    await run.stop();
  });

  journey(16, 'a gateway that cannot start says why in the window, and 重试 starts it once the port is free', [2], async () => {
    // Another program holds the gateway port, as another user's copy would.
    const port = await freePort();
    const holder = http.createServer((req, res) => { res.writeHead(200); res.end('not the gateway'); });
    await new Promise((r) => holder.listen(port, '127.0.0.1', r));
    try {
      await launch('port-taken', { MOSSGROVE_GATEWAY_PORT: String(port) });
      const reason = `gateway port ${port} is already in use by another process`;
      await waitFor('the failed start and its reason', async () =>
        (await run.text('.gateway-failure')) === `网关未能启动：${reason}重试`, { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
      assert.equal(await statusText(), '已断开');
      assert.equal(run.gatewayPids().length, 0, 'no gateway was spawned');
      await resizeWindow(800, 600);
      await screenshot('journey-16-gateway-cannot-start-800x600.png');

      await new Promise((r) => holder.close(r));
      await (await run.session.find('.gateway-failure-retry')).click();
      await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
      assert.equal(await run.text('.gateway-failure'), null, 'the reason goes with the healthy start');
      await chatExchange('A question once the gateway could start');
      await screenshot('journey-16-after-retry-800x600.png');
    } finally {
      if (holder.listening) holder.close();
    }
    await run.stop();
  });

  journey(17, 'settings: the provider form over the chat saves a tested new key, the chat reconnects with it and keeps what it had', [2], async () => {
    const newKey = 'sk-e2e-changed-provider-key';
    await launch('settings');
    await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    await resizeWindow(800, 600);
    const asked = 'A question before the key changes';
    await chatExchange(asked);
    const kept = await bubbles();
    await (await run.session.find('.message-input-field')).type('an unsent draft');
    const formOpen = () => run.exec('return !!document.querySelector(".setup-wizard--over")');
    const openSettings = async () => {
      await (await run.session.find('.sidebar-settings-btn')).click();
      await waitFor('the settings form', formOpen, { timeoutMs: PAGE_MS });
    };

    await openSettings();
    assert.deepEqual(await run.exec(`return {
      key: document.querySelector('#api-key-input').value,
      base: document.querySelector('#base-url-input').value,
      keyShown: document.body.innerHTML.includes(arguments[0]),
      chatUnder: !!document.querySelector('.chat-view'),
    }`, API_KEY), { key: '', base: provider.baseUrl, keyShown: false, chatUnder: true });
    await screenshot('journey-17-settings-over-chat-800x600.png');
    // Escape closes it without a change.
    await (await run.session.find('#api-key-input')).type('sk-never-saved\uE00C');
    await waitFor('the form closed by Escape', async () => !(await formOpen()));

    await openSettings();
    await run.exec(`window.__e2eStates = [];
      window.__MOSSGROVE_SHELL__.listen('gateway-state-changed', (s) => window.__e2eStates.push(s));`);
    await (await run.session.find('#api-key-input')).type(newKey);
    await (await run.session.find('.btn-test')).click();
    await waitFor('the key test to pass', () => run.exec('return !!document.querySelector(".btn-complete")'), { timeoutMs: PAGE_MS });
    await screenshot('journey-17-settings-tested-800x600.png');
    await (await run.session.find('.btn-complete')).click();
    await waitFor('the form closed by 保存', async () => !(await formOpen()), { timeoutMs: PAGE_MS });
    const states = await waitFor('the gateway restarted', async () => {
      const seen = await run.exec('return window.__e2eStates');
      return seen.includes('Running') && seen;
    }, { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    assert.deepEqual(states, ['Stopping', 'Stopped', 'Starting', 'Running']);
    await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: PAGE_MS });
    const config = JSON.parse(fs.readFileSync(path.join(run.stateDir, 'config.json'), 'utf8'));
    assert.equal(config.provider.api_key, newKey);
    assert.deepEqual(await bubbles(), kept, 'the conversation stayed');
    assert.equal(await run.exec('return document.querySelector(".message-input-field").value'), 'an unsent draft');

    // The draft stays with its conversation; the next question goes into a new one.
    await newConversation();
    const since = providerChats().length;
    const question = 'A question with the new key';
    await chatExchange(question);
    assert.equal((await requestFor(question, since)).authorization, `Bearer ${newKey}`);
    await run.stop();
  });

  journey(18, 'a reply under way shows a cue after its text and "停止", which ends its run and keeps what streamed', [2], async () => {
    const question = 'Tell me a long story [stall]';
    await launch('stop');
    await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    await recordGatewayEvents();
    const since = providerChats().length;
    const stalled = provider.stalled();
    const abandoned = provider.abandoned();
    const stopButton = () => run.exec(`const b = document.querySelector('.message-input button[aria-label="停止"]');
      return b && { text: b.textContent, enabled: !b.disabled,
        send: !!document.querySelector('.message-input .message-send-btn') };`);

    assert.equal(await stopButton(), null, 'no "停止" with no reply under way');
    await typeAndSend(question);
    // Awaited: the typing dots, and the button beside "发送", which stays.
    await waitFor('"停止" while the reply is awaited', async () => {
      const b = await bubbles();
      return b.at(-1)?.typing && (await stopButton())?.enabled;
    }, { timeoutMs: PAGE_MS, intervalMs: 50 });
    assert.deepEqual(await stopButton(), { text: '停止', enabled: true, send: true });
    // Half of it streams, then the provider stalls: the cue stays after the text.
    await waitFor('the provider to stall', () => provider.stalled() > stalled, { timeoutMs: PAGE_MS, intervalMs: 50 });
    const request = await requestFor(question, since);
    const partial = await waitFor('the part before the stall with its cue', async () => {
      const last = (await bubbles()).at(-1);
      return last?.role === 'assistant' && !last.typing && last.cue && last.text.startsWith(answerTo(request, question).slice(0, 8)) &&
        last.text;
    }, { timeoutMs: PAGE_MS, intervalMs: 50 });
    await new Promise((r) => setTimeout(r, 1500));
    const still = (await bubbles()).at(-1);
    assert.ok(still.cue && still.text === partial, `the stalled reply keeps its cue (${JSON.stringify(still)})`);
    await screenshot('journey-16-stalled-with-cue-and-stop.png');

    await (await run.session.find('.message-input button[aria-label="停止"]')).click();
    await conversationShowsExactly('what streamed kept and marked as cut off, with no cue', [
      { role: 'user', text: question }, { role: 'assistant', text: `${partial}回复已中断` }]);
    assert.equal(await stopButton(), null, '"停止" gone once the run has ended');
    assert.equal(await run.text('.chat-error'), null, 'no error');
    await waitFor('the gateway to give up the provider\'s request', () => provider.abandoned() > abandoned,
      { timeoutMs: PAGE_MS, intervalMs: 50 });
    await screenshot('journey-16-stopped.png');

    // How the gateway ended the run: one "chat" event "aborted", with the text so far, and nothing after it.
    const events = (await recordedEvents('journey-16-gateway-events.jsonl'))
      .filter((e) => e.event === 'chat' && e.payload?.sessionKey !== undefined);
    const ofRun = events.filter((e) => e.payload.runId === events.at(-1)?.payload.runId);
    const ends = ofRun.filter((e) => e.payload.state !== 'delta');
    note(`the run ended with ${JSON.stringify(ends.map((e) => ({ state: e.payload.state, stopReason: e.payload.stopReason })))}`);
    assert.deepEqual(ends.map((e) => e.payload.state), ['aborted'], 'the run ends "aborted"');
    assert.equal(ofRun.at(-1).payload.state, 'aborted');
    const kept = ends[0].payload.message?.content?.map((c) => c.text).join('') ?? '';
    assert.ok(partial.startsWith(kept.replace(/[*`]/g, '').slice(0, 20)), `the abort carries the text so far (${kept})`);

    // The conversation goes on as ever.
    await chatExchange('A question after the stop');
    await conversationShowsExactly('the next question answered, with no cue', [
      { role: 'user', text: question }, { role: 'assistant', text: `${partial}回复已中断` },
      { role: 'user', text: 'A question after the stop' },
      { role: 'assistant', text: (await bubbles()).at(-1).text }]);
    assert.equal(await stopButton(), null, '"停止" gone once the answer has come');
    await run.stop();
  });
});
