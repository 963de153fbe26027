// The chat view as a user meets it in the real window under Xvfb, with the
// bundled gateway and a fake provider on loopback: where the focus is, what
// a send shows, how right-to-left text, deep lists and the sidebar are laid
// out, and where a reply's link goes. Run through e2e/run.sh.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  AppRun, artifactsDir, GATEWAY_START_MS, gatewayPids, JOURNEY_MS, PAGE_MS, printArtifacts, readIfExists,
  startSessionBus, startXvfb, suiteMarker, sweep, waitFor,
} from './support/harness.mjs';
import { defaultReply, startFakeProvider, userWords, FAKE_MODEL } from './support/fake-provider.mjs';
import { Keys } from './support/webdriver.mjs';

// Questions with a reply of their own shape; any other gets the default reply.
const LONG = 'Tell me a long story';
const RTL = 'שלום, מה שלומך today?';
const DEEP = 'Show me a deeply nested list';
const LINKS = 'Where can I read more?';
const TABLE = 'Compare the fruit in a table';
const LONG_URL = 'https://example.invalid/' + 'a-long-path-without-a-blank/'.repeat(6) + 'end';
const LONG_WORD = 'Pneumonoultramicroscopicsilicovolcanoconiosis'.repeat(3);
const SHORT_CELLS = ['名称', '数量', '苹果', '香蕉', '链接', '3', '12', '1', '长词', '数', '2'];
const RTL_SENTENCE = 'זהו משפט עם המילה world באמצע';
const LTR_SENTENCE = 'An English line stays left to right.';
const DEPTH = 60;
const CITE_FIRST = 'Cite a source';
const CITE_SECOND = 'Cite another source';
const LOOK = 'Show me quotes, tasks and headings';

// A reply with a footnote far enough below its reference that a jump scrolls.
function cited(name) {
  const filler = Array.from({ length: 30 }, (_, i) => `${name} goes on with paragraph ${i + 1}, a line or two of the reply.`);
  return [`${name} cites a source[^1].`, '', ...filler.flatMap((p) => [p, '']), `[^1]: The note of ${name}.`].join('\n');
}

function deepList() {
  return Array.from({ length: DEPTH }, (_, i) => `${'  '.repeat(i)}- level ${i + 1} holds a few words of text`).join('\n');
}

const REPLIES = {
  [LONG]: Array.from({ length: 40 }, (_, i) => `Paragraph ${i + 1} of the story, long enough to take a line or two of the reply.`).join('\n\n'),
  [RTL]: [
    '## כותרת בעברית',
    '',
    RTL_SENTENCE,
    '',
    '- פריט ראשון',
    '- פריט שני',
    '',
    '1. عنصر أول طويل بما يكفي ليملأ عرض الفقاعة كلها في النافذة الضيقة ويلتف إلى سطر آخر أيضا',
    '2. عنصر ثان',
    '',
    '| שם | ערך |',
    '|---|---|',
    '| אלף | בית |',
    '',
    LTR_SENTENCE,
  ].join('\n'),
  [DEEP]: deepList(),
  [CITE_FIRST]: cited('Alpha'),
  [CITE_SECOND]: cited('Beta'),
  [LOOK]: [
    'Before the quote.',
    '',
    '> A quote of a few words.',
    '>',
    '> > A quote inside the quote.',
    '',
    '- [x] A task done',
    '- [ ] A task to do',
    '',
    '##### A heading of level 5',
    '',
    '###### A heading of level 6',
    '',
    'Text under the headings.',
    '',
    '---',
    '',
    'After the rule.',
  ].join('\n'),
  [TABLE]: [
    '| 名称 | 数量 | 说明 |',
    '|---|---|---|',
    '| 苹果 | 3 | A long description of the fruit that goes on and on, with many words so that this column wants all the width |',
    '| 香蕉 | 12 | Another long description of the fruit, with enough words to fill several lines of the narrow window |',
    `| 链接 | 1 | ${LONG_URL} |`,
    '',
    '| 长词 | 数 |',
    '|---|---|',
    `| ${LONG_WORD} | 2 |`,
  ].join('\n'),
  [LINKS]: 'Read [the site](https://example.invalid/page?q=1), write to [us](mailto:someone@example.invalid), ' +
    'see [the notes](other/page) or [the old site](http://example.invalid/old).',
};

function reply(userText, n) {
  return REPLIES[userWords(userText)] ?? defaultReply(userText, n);
}

const SIZES = [[800, 600], [1200, 800]];

let xvfb;
let bus;
let provider;
let home;
let run;
let linkRecord;
let failures = 0;
const dir = path.join(artifactsDir, 'view');
fs.mkdirSync(dir, { recursive: true });

/** Wraps a journey: on failure its logs, page and screenshot are kept and printed. */
function journey(title, body) {
  it(title, { timeout: JOURNEY_MS }, async () => {
    try {
      await body();
    } catch (error) {
      const dest = path.join(dir, `failed-${++failures}`);
      if (run) await run.saveArtifacts(dest).catch(() => {});
      console.error(`\n==== "${title}" failed: ${error.stack}\n==== kept in ${dest}`);
      printArtifacts(dest);
      throw error;
    }
  });
}

const exec = (script, ...args) => run.exec(script, ...args);
const statusText = () => run.text('.status-bar');
const focusedIsBox = () => exec('return document.activeElement === document.querySelector(".message-input-field")');
const boxValue = () => exec('return document.querySelector(".message-input-field").value');

/** Keys pressed with nothing clicked first: they go wherever the focus is. */
async function press(text) {
  const keys = [...text].flatMap((key) => [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }]);
  await run.session.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: keys }] });
  await run.session.cmd('DELETE', '/actions');
}

async function resize(width, height) {
  await run.session.cmd('POST', '/window/rect', { width, height });
  await waitFor(`a ${width}x${height} window`, () => exec(
    'return innerWidth === arguments[0] && innerHeight === arguments[1]', width, height), { timeoutMs: 10_000 });
}

/** A picture of the whole screen in the artifacts. */
async function screenshot(name) {
  await run.session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  await new Promise((r) => setTimeout(r, 500));
  try {
    execFileSync('import', ['-window', 'root', path.join(dir, `${name}.png`)],
      { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' });
  } catch {
    console.log(`    no screenshot ${name} (ImageMagick's import is not available)`);
  }
}

async function screenshots(name) {
  for (const [w, h] of SIZES) {
    await resize(w, h);
    await screenshot(`${name}-${w}x${h}`);
  }
}

async function newConversation() {
  await (await run.session.find('.sidebar-new-btn')).click();
  await waitFor('an empty new conversation', () => exec('return !document.querySelector(".message-bubble")'));
}

/** Sends `question` by typing into the box. */
async function ask(question) {
  const box = await run.session.find('.message-input-field');
  await waitFor('the message box to be enabled', () => box.enabled(), { timeoutMs: PAGE_MS });
  await box.type(question + Keys.ENTER);
}

/** Waits for the provider's next answer after `since` to stand whole as the last bubble. */
async function replyShown(since, what) {
  await waitFor(what, async () => provider.finished() > since && exec(`
    const all = document.querySelectorAll('.message-list .message-bubble');
    const last = all[all.length - 1];
    return !!last && last.classList.contains('message-assistant') && !last.querySelector('.typing-indicator') &&
      !last.querySelector('.message-markdown--loading') && !last.querySelector('.message-markdown-group--streaming') &&
      !last.querySelector('.message-markdown-plain');`),
  { timeoutMs: PAGE_MS });
}

async function askAndWait(question) {
  const since = provider.finished();
  await ask(question);
  await replyShown(since, `the reply to "${question}"`);
}

async function killGatewayAndWaitForReconnect() {
  const [pid] = run.gatewayPids();
  assert.ok(pid, 'a gateway runs');
  process.kill(pid, 'SIGKILL');
  await waitFor('the status 已断开', async () => (await statusText()) === '已断开', { timeoutMs: PAGE_MS, intervalMs: 50 });
  await waitFor('the page to reconnect', async () => (await statusText()) === '已连接',
    { timeoutMs: GATEWAY_START_MS, intervalMs: 100 });
}

describe('the chat view in the real window', () => {
  before(async () => {
    xvfb = await startXvfb();
    bus = await startSessionBus();
    provider = await startFakeProvider({ firstChunkDelayMs: 300, chunkDelayMs: 150, chunks: 4, reply });
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'mossgrove-e2e-view-home-'));
    // The system's handler for https and mail addresses records what it is
    // given; the one for http cannot be started.
    linkRecord = path.join(home, 'opened.txt');
    const apps = path.join(home, '.local/share/applications');
    fs.mkdirSync(apps, { recursive: true });
    fs.mkdirSync(path.join(home, '.config'), { recursive: true });
    const handler = path.join(home, 'fake-browser.sh');
    fs.writeFileSync(handler, `#!/bin/sh\necho "$1" >> '${linkRecord}'\n`, { mode: 0o700 });
    fs.writeFileSync(path.join(apps, 'fake-browser.desktop'), '[Desktop Entry]\nType=Application\nName=Fake Browser\n' +
      `Exec=${handler} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n`);
    fs.writeFileSync(path.join(apps, 'broken-browser.desktop'), '[Desktop Entry]\nType=Application\nName=Broken Browser\n' +
      `Exec=${path.join(home, 'no-such-browser')} %u\nMimeType=x-scheme-handler/http;\n`);
    fs.writeFileSync(path.join(home, '.config/mimeapps.list'), '[Default Applications]\n' +
      'x-scheme-handler/http=broken-browser.desktop\n' +
      ['https', 'mailto'].map((s) => `x-scheme-handler/${s}=fake-browser.desktop\n`).join(''));

    run = new AppRun({ name: 'view', home, display: xvfb.display, bus: bus.address });
    await run.start();
    await waitFor('the setup wizard', () => run.exec('return !!document.querySelector(".setup-wizard")'), { timeoutMs: PAGE_MS });
    const saved = await run.invoke('save_provider_config', { config: {
      provider_type: 'custom', api_key: 'sk-e2e-view', model: FAKE_MODEL, base_url: provider.baseUrl,
      api_type: 'openai-compatible',
    } });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    assert.equal((await run.invoke('complete_setup')).ok, true);
    await waitFor('the gateway to run', async () => (await run.invoke('get_gateway_state')).value === 'Running',
      { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    // The chat view as a launch with setup complete shows it.
    await run.exec('location.reload()');
    await waitFor('the chat view', () => run.exec('return document.readyState === "complete" && !!document.querySelector(".chat-view")'),
      { timeoutMs: PAGE_MS });
    await resize(1280, 800);
  });

  after(async () => {
    await run?.stop();
    if (home) for (const pid of gatewayPids(path.join(home, '.mossgrove'))) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    await provider?.close();
    bus?.stop();
    sweep(suiteMarker);
    await xvfb?.stop();
    if (home) fs.rmSync(home, { recursive: true, force: true });
    if (run) fs.rmSync(run.dir, { recursive: true, force: true });
  });

  journey('the message box has the focus when the chat shows, on a new or opened conversation and after a reconnect', async () => {
    await waitFor('the status 已连接', async () => (await statusText()) === '已连接', { timeoutMs: GATEWAY_START_MS, intervalMs: 250 });
    await waitFor('the focus in the message box', focusedIsBox, { timeoutMs: 5000 });
    // Typed keys reach the box without a click; each conversation keeps its own draft.
    await press('first question');
    assert.equal(await boxValue(), 'first question');
    let since = provider.finished();
    await press(Keys.ENTER);
    await replyShown(since, 'the first reply');
    await press('a draft for the first');

    await newConversation();
    assert.equal(await focusedIsBox(), true, 'after "+ 新建会话"');
    assert.equal(await boxValue(), '', 'a new conversation starts with an empty box');
    since = provider.finished();
    await press('second question' + Keys.ENTER);
    await replyShown(since, 'the second reply');

    const first = (await run.session.findAll('.sidebar-item'))[1];
    await first.click();
    await waitFor('the first conversation', async () => (await boxValue()) === 'a draft for the first');
    assert.equal(await focusedIsBox(), true, 'after opening a conversation from the sidebar');
    await press(', continued');
    assert.equal(await boxValue(), 'a draft for the first, continued', 'typing goes on at the end of the draft');
    await screenshots('focus');

    await killGatewayAndWaitForReconnect();
    await waitFor('the focus back in the message box', focusedIsBox, { timeoutMs: 5000 });
    assert.equal(await boxValue(), 'a draft for the first, continued', 'the draft outlives the reconnect');

    // Text selected to be copied keeps its selection and the focus where it is.
    const selected = await exec(`
      const text = document.querySelector('.message-assistant p');
      getSelection().selectAllChildren(text);
      return getSelection().toString();`);
    assert.ok(selected.startsWith('Reply '), selected);
    await killGatewayAndWaitForReconnect();
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await exec('return getSelection().toString()'), selected);
    assert.equal(await focusedIsBox(), false);
  });

  journey('a send made while scrolled up brings the view to the end; a reply coming in while reading leaves it', async () => {
    await resize(800, 600);
    await newConversation();
    await askAndWait(LONG);
    await askAndWait(LONG);
    const list = 'document.querySelector(".message-list")';
    await exec(`${list}.scrollTop = 0;`);
    await waitFor('the list at its top', () => exec(`return ${list}.scrollTop === 0`));
    const since = provider.finished();
    await ask('And what came after?');
    await waitFor('the question in view at the end of the list', () => exec(`
      const l = ${list};
      const bubbles = l.querySelectorAll('.message-user');
      const asked = bubbles[bubbles.length - 1];
      if (!asked || asked.textContent !== 'And what came after?') return false;
      const box = l.getBoundingClientRect(), q = asked.getBoundingClientRect();
      return l.scrollHeight - l.scrollTop - l.clientHeight <= 4 && q.top >= box.top && q.bottom <= box.bottom;`),
    { timeoutMs: 5000 });

    // Scrolled up again before the answer comes: it does not pull the reader down.
    await exec(`${list}.scrollTop = 100;`);
    await replyShown(since, 'the answer');
    assert.equal(await exec(`return ${list}.scrollTop`), 100);
  });

  journey('right-to-left text reads right to left, block by block, and left-to-right text is unchanged', async () => {
    await newConversation();
    await askAndWait(RTL);
    const layout = await exec(`
      const [rtl, ltr] = arguments;
      const reply = [...document.querySelectorAll('.message-assistant')].pop();
      const user = [...document.querySelectorAll('.message-user')].pop();
      const p = [...reply.querySelectorAll('p')];
      const para = p.find((e) => e.textContent === rtl), english = p.find((e) => e.textContent === ltr);
      const direction = (e) => e && getComputedStyle(e).direction;
      // Where a word of a block's text is drawn, and the block's content box.
      const word = (block, w) => {
        const node = block.firstChild, at = node.textContent.indexOf(w), range = document.createRange();
        range.setStart(node, at); range.setEnd(node, at + w.length);
        return range.getBoundingClientRect();
      };
      const line = (block) => {
        const range = document.createRange();
        range.selectNodeContents(block);
        const r = range.getBoundingClientRect(), b = block.getBoundingClientRect();
        return { leftGap: Math.round(r.left - b.left), rightGap: Math.round(b.right - r.right) };
      };
      return {
        directions: {
          user: direction(user), heading: direction(reply.querySelector('h2')), paragraph: direction(para),
          item: direction(reply.querySelector('li')), header: direction(reply.querySelector('th')),
          cell: direction(reply.querySelector('td')), english: direction(english),
        },
        // Read right to left: the first word rightmost, the Latin word between.
        order: [word(para, 'זהו').left, word(para, 'world').left, word(para, 'באמצע').left],
        rtlLine: line(para), englishLine: line(english), itemLine: line(reply.querySelector('li')),
        marker: (() => {
          const li = reply.querySelector('li'), r = li.getBoundingClientRect(), box = reply.getBoundingClientRect();
          return { rightGap: Math.round(box.right - r.right), leftGap: Math.round(r.left - box.left) };
        })(),
      };`, RTL_SENTENCE, LTR_SENTENCE);
    assert.deepEqual(layout.directions, {
      user: 'rtl', heading: 'rtl', paragraph: 'rtl', item: 'rtl', header: 'rtl', cell: 'rtl', english: 'ltr',
    });
    const [first, latin, last] = layout.order;
    assert.ok(first > latin && latin > last, `right to left order ${JSON.stringify(layout.order)}`);
    assert.equal(layout.rtlLine.rightGap, 0, `right-aligned ${JSON.stringify(layout.rtlLine)}`);
    assert.ok(layout.rtlLine.leftGap > 0, JSON.stringify(layout.rtlLine));
    assert.equal(layout.englishLine.leftGap, 0, `left-aligned ${JSON.stringify(layout.englishLine)}`);
    assert.equal(layout.itemLine.rightGap, 0, `a list item right-aligned ${JSON.stringify(layout.itemLine)}`);
    // A right-to-left item is indented, with its marker, from the right.
    assert.ok(layout.marker.rightGap > layout.marker.leftGap, JSON.stringify(layout.marker));
    // Nothing sticks out of the reply's box: no scroll bar covers its last line.
    for (const [w, h] of SIZES) {
      await resize(w, h);
      const box = await exec(`
        const md = [...document.querySelectorAll('.message-assistant .message-markdown')].pop();
        const edge = md.getBoundingClientRect();
        const out = [...md.querySelectorAll('*')].map((e) => [e.tagName, e.getBoundingClientRect()])
          .filter(([, r]) => r.right > edge.right + 0.01 || r.left < edge.left - 0.01)
          .map(([tag, r]) => \`\${tag} \${r.left}..\${r.right}\`);
        return { scroll: md.scrollWidth, client: md.clientWidth, edge: \`\${edge.left}..\${edge.right}\`, out };`);
      assert.ok(box.scroll <= box.client, `${w}x${h}: the reply scrolls sideways ${JSON.stringify(box)}`);
    }
    await screenshots('rtl');
  });

  journey('a table at 800x600 keeps its short words on one line, and long words and addresses do not widen the page', async () => {
    await newConversation();
    await askAndWait(TABLE);
    for (const [w, h] of SIZES) {
      await resize(w, h);
      const shape = await exec(`
        const reply = [...document.querySelectorAll('.message-assistant .message-markdown')].pop();
        const list = document.querySelector('.message-list');
        const lines = (cell) => {
          const range = document.createRange();
          range.selectNodeContents(cell);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        };
        const cells = [...reply.querySelectorAll('th, td')];
        const short = cells.filter((c) => arguments[0].includes(c.textContent));
        const [table, wordTable] = reply.querySelectorAll('table');
        return {
          short: Object.fromEntries(short.map((c) => [c.textContent, lines(c)])),
          long: lines(cells[5]),
          reply: [reply.scrollWidth, reply.clientWidth],
          list: [list.scrollWidth, list.clientWidth],
          page: [document.documentElement.scrollWidth, innerWidth],
          tableInside: [table, wordTable].every((t) => t.getBoundingClientRect().right <= reply.getBoundingClientRect().right + 0.5),
          // The address wraps; a word too long for the reply scrolls its own table.
          tableScrolls: [table.scrollWidth > table.clientWidth, wordTable.scrollWidth > wordTable.clientWidth],
          link: reply.querySelector('td a')?.getAttribute('href'),
        };`, SHORT_CELLS);
      const where = `${w}x${h}: ${JSON.stringify(shape)}`;
      assert.deepEqual(shape.short, Object.fromEntries(SHORT_CELLS.map((t) => [t, 1])), `short cells on one line: ${where}`);
      assert.ok(shape.long > 1, `the long column wraps: ${where}`);
      assert.equal(shape.link, LONG_URL, where);
      // What does not fit scrolls inside the table; nothing around it grows.
      assert.ok(shape.reply[0] <= shape.reply[1], `the reply does not scroll sideways: ${where}`);
      assert.ok(shape.list[0] <= shape.list[1], `the message list does not scroll sideways: ${where}`);
      assert.ok(shape.page[0] <= shape.page[1], `the page does not widen: ${where}`);
      assert.ok(shape.tableInside, where);
      assert.deepEqual(shape.tableScrolls, [false, true], where);
    }
    await exec('const r = [...document.querySelectorAll(".message-assistant")].pop(); r.scrollIntoView({ block: "end" });');
    await screenshots('table');
  });

  journey('a deeply nested list keeps every item readable at 800 px and stays nested lists', async () => {
    await newConversation();
    await askAndWait(DEEP);
    await resize(800, 600);
    const shape = await exec(`
      const reply = [...document.querySelectorAll('.message-assistant .message-markdown')].pop();
      const items = [...reply.querySelectorAll('li')];
      let depth = 0;
      for (let e = items[items.length - 1]; e !== reply; e = e.parentElement) if (e.tagName === 'UL') depth++;
      return {
        items: items.length, depth,
        narrowest: Math.min(...items.map((li) => li.getBoundingClientRect().width)),
        height: Math.round(reply.getBoundingClientRect().height),
        sideways: reply.scrollWidth > reply.clientWidth,
      };`);
    assert.equal(shape.items, DEPTH);
    assert.equal(shape.depth, DEPTH, 'the markup is the nested lists it is');
    assert.ok(shape.narrowest >= 200, `every item keeps a readable width (${JSON.stringify(shape)})`);
    // One line per item.
    assert.ok(shape.height < DEPTH * 40, `no item is laid out a letter per line (${JSON.stringify(shape)})`);
    assert.equal(shape.sideways, false, 'the reply does not scroll sideways');
    await exec('const r = [...document.querySelectorAll(".message-assistant")].pop(); r.scrollIntoView({ block: "end" });');
    await screenshots('deep-list');
  });

  journey("a reply's footnote and its way back lead into that reply, not into an earlier one", async () => {
    await resize(1280, 800);
    await newConversation();
    await askAndWait(CITE_FIRST);
    await askAndWait(CITE_SECOND);
    // Which of the two replies' references and notes are in the list's view.
    const inView = () => exec(`
      const l = document.querySelector('.message-list').getBoundingClientRect();
      const shown = (e) => { const r = e.getBoundingClientRect(); return r.bottom > l.top && r.top < l.bottom; };
      const replies = [...document.querySelectorAll('.message-assistant')];
      return { refs: replies.map((b) => shown(b.querySelector('a[data-footnote-ref]'))),
               notes: replies.map((b) => shown(b.querySelector('section[data-footnotes] li'))),
               // The page's layout stays in the window: only the messages move.
               pageTop: document.querySelector('.chat-view').getBoundingClientRect().top,
               url: location.origin + location.pathname };`);
    const click = (selector) => exec(`[...document.querySelectorAll('.message-assistant')][1]
      .querySelector(arguments[0]).click();`, selector);
    const lands = async (what, expected) => {
      let seen;
      await waitFor(what, async () => {
        seen = await inView();
        return JSON.stringify(seen) === JSON.stringify({ ...seen, ...expected });
      }, { timeoutMs: 5000 }).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(seen)}`));
    };
    await exec('document.querySelector(".message-list").scrollTop = 0;');
    await click('a[data-footnote-ref]');
    await lands("the second reply's note", { notes: [false, true], pageTop: 0 });
    assert.equal((await inView()).url, 'mossgrove://localhost/index.html', 'the page stays');
    await screenshot('footnotes-after-the-second-reference-1280x800');
    await click('a[data-footnote-backref]');
    await lands("the second reply's reference", { refs: [false, true], pageTop: 0 });
    const ids = await exec('return [...document.querySelectorAll("[id]")].map((e) => e.id)');
    assert.equal(new Set(ids).size, ids.length, `every id once in the page (${JSON.stringify(ids)})`);
  });

  journey('quotes, task lists, headings and rules look as on GitHub, in the page\'s colours', async () => {
    await newConversation();
    await askAndWait(LOOK);
    const look = await exec(`
      const reply = [...document.querySelectorAll('.message-assistant .message-markdown')].pop();
      const st = (sel) => getComputedStyle(reply.querySelector(sel));
      return { quote: st('blockquote').borderLeftWidth, inner: st('blockquote blockquote').borderLeftWidth,
               task: st('li').listStyleType, h5: st('h5').fontSize, h6: st('h6').fontSize, p: st('p').fontSize,
               rule: st('hr').borderTopWidth };`);
    assert.deepEqual(look, { quote: '3px', inner: '3px', task: 'none', h5: '14px', h6: '14px', p: '14px', rule: '1px' });
    await screenshots('markdown-look');
  });

  journey('the active conversation stays in view in the sidebar as it is added or moves to the top', async () => {
    await resize(800, 600);
    const count = await exec('return document.querySelectorAll(".sidebar-item").length');
    for (let i = count; i < 14; i++) {
      await newConversation();
      await ask(`conversation ${i + 1}`);
      await waitFor('the conversation in the sidebar', async () =>
        (await exec('return document.querySelectorAll(".sidebar-item").length')) === i + 1);
    }
    const list = 'document.querySelector(".sidebar-list")';
    const activeInView = () => exec(`
      const l = ${list}, a = l.querySelector('.sidebar-item--active');
      if (!a) return null;
      const box = l.getBoundingClientRect(), r = a.getBoundingClientRect();
      return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;`);
    const scrollToBottom = async () => {
      await exec(`const l = ${list}; l.scrollTop = l.scrollHeight;`);
      await waitFor('the sidebar scrolled down', () => exec(`const l = ${list};
        return l.scrollTop > 0 && l.scrollHeight - l.scrollTop - l.clientHeight <= 1;`));
    };

    // A first send adds the new conversation at the top.
    await scrollToBottom();
    await newConversation();
    await ask('the newest');
    await waitFor('the new entry', () => exec('return document.querySelector(".sidebar-item--active .sidebar-item-title")?.textContent === "the newest"'));
    assert.equal(await activeInView(), true, 'a new conversation is in view');

    // A send into the oldest one moves it from the bottom to the top.
    await scrollToBottom();
    const items = await run.session.findAll('.sidebar-item');
    await items[items.length - 1].click();
    await exec('document.querySelector(".message-input-field").select()');
    await ask('back to the oldest');
    await waitFor('the entry at the top', () => exec(
      'return document.querySelector(".sidebar-item")?.classList.contains("sidebar-item--active")'));
    assert.equal(await activeInView(), true, 'a conversation moved to the top is in view');
    await screenshot('sidebar-800x600');
  });

  journey('a reply\'s web and mail links open outside the window, once each; one not opened says so; the window stays', async () => {
    await resize(1280, 800);
    await newConversation();
    await askAndWait(LINKS);
    const anchors = await exec(`return [...[...document.querySelectorAll('.message-assistant')].pop()
      .querySelectorAll('a')].map((a) => ({ href: a.getAttribute('href'), target: a.getAttribute('target') }));`);
    assert.deepEqual(anchors, [
      { href: 'https://example.invalid/page?q=1', target: null },
      { href: 'mailto:someone@example.invalid', target: null },
      { href: 'other/page', target: null },
      { href: 'http://example.invalid/old', target: null },
    ]);
    const notice = () => exec('return document.querySelector(".link-notice")?.textContent ?? null');
    const links = (await run.session.findAll('.message-assistant a')).slice(-4);
    for (const link of links.slice(0, 2)) await link.click();
    await waitFor('both addresses handed to the system', () => readIfExists(linkRecord).includes('mailto:'), { timeoutMs: 20_000 });
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(readIfExists(linkRecord), 'https://example.invalid/page?q=1\nmailto:someone@example.invalid\n');
    assert.equal(await notice(), null, 'links that opened need no notice');

    // An address the opener refuses, and one no program can open: each says so.
    await links[2].click();
    await waitFor('the notice for the relative link', async () => (await notice()) === '无法打开此链接：只能打开网页和邮件地址');
    await links[3].click();
    await waitFor('the notice for the link with no program', async () =>
      (await notice()) === '无法打开此链接：系统中没有能打开它的程序', { timeoutMs: 20_000 });
    await screenshot('link-notice-1280x800');
    assert.equal(readIfExists(linkRecord), 'https://example.invalid/page?q=1\nmailto:someone@example.invalid\n');
    assert.match(await exec('return location.href'), /^mossgrove:\/\/localhost\//);
  });
});
