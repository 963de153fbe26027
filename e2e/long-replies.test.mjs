// Long replies in the real window: a table of hundreds of rows, a list of a
// thousand items and a long paragraph with marks render as Markdown (parsed
// by the page's worker), and a conversation holding them opens at its end.
// Run through e2e/run.sh, which keeps the whole run off the network.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { artifactsDir, printArtifacts, waitFor } from './support/harness.mjs';
import { Keys } from './support/webdriver.mjs';
import { LONG, startLongReplies } from './support/long-replies.mjs';

const TEST_MS = 300_000;
const dir = path.join(artifactsDir, 'long-replies');
const note = (text) => console.log(`    ${text}`);
const CASES = [['table', 650], ['list', 1500], ['paragraph', 150_000], ['sentences', 67_000]];

let window;

async function kept(body) {
  try {
    await body();
  } catch (error) {
    const dest = path.join(dir, 'failed');
    await window.run.saveArtifacts(dest).catch(() => {});
    printArtifacts(dest);
    throw error;
  }
}

describe('long replies in the real window', () => {
  before(async () => {
    fs.mkdirSync(dir, { recursive: true });
    window = await startLongReplies({ note });
  });

  after(async () => {
    await window?.stop();
  });

  it('a 650-row table, a 1,500-item list, a 150 KB paragraph and a 67 KB one on one line render as Markdown', { timeout: TEST_MS }, () => kept(async () => {
    for (const [shape, size] of CASES) {
      const { text, last } = await window.askAndRender(shape, size);
      assert.ok(text.includes(last), `${shape}: its end is shown`);
      assert.ok(!text.includes('**') && !text.includes('| 1 |'), `${shape}: no Markdown shows as written`);
      if (shape === 'paragraph' || shape === 'sentences') {
        // Read in runs, shown as one flow of text: no run starts a line early.
        const flow = await window.paragraphFlow();
        assert.ok(flow.runs > 10, `${shape}: ${flow.runs} runs`);
        assert.deepEqual(flow.early, [], `${shape}: runs that start a new line early`);
        assert.deepEqual(flow.apart, [], `${shape}: runs that go on apart from the text before them`);
        // Its last line ends the reply, with no paragraph's margin after it.
        const after = await window.run.exec(`const md = [...document.querySelectorAll('.message-list .message-assistant')]
          .at(-1).querySelector('.message-markdown');
          return md.getBoundingClientRect().bottom - [...md.querySelectorAll('p')].at(-1).getBoundingClientRect().bottom;`);
        assert.ok(Math.abs(after) < 1, `${shape}: ${after} px after its last paragraph`);
      }
      await window.screenshot(path.join(dir, `long-${shape}.png`));
    }
  }));

  it('a selection across the runs of a long paragraph copies as its text, without line breaks', { timeout: TEST_MS }, () => kept(async () => {
    // The 67 KB paragraph on one line shown last, selected from the middle of its
    // second run to the middle of its sixth: the text between, which holds
    // no line break.
    const selected = await window.run.exec(`
      const p = [...document.querySelectorAll('.message-list .message-assistant')].at(-1)
        .querySelector('p:has(> .message-markdown-run)');
      const runs = p.querySelectorAll(':scope > .message-markdown-run');
      const textIn = (run) => document.createTreeWalker(run, NodeFilter.SHOW_TEXT).nextNode();
      const range = document.createRange();
      range.setStart(textIn(runs[1]), 7);
      range.setEnd(textIn(runs[5]), 7);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      return range.toString();`);
    assert.ok(selected.length > 4 * 4000 && !selected.includes('\n'), `selected ${selected.length} characters`);
    await window.run.session.press(Keys.CONTROL, 'c');
    // Pasted into a text box of its own over the page: what the clipboard
    // holds as text.
    await window.run.exec(`const box = document.createElement('textarea');
      box.id = 'e2e-paste';
      box.style.cssText = 'position: fixed; left: 0; top: 0; width: 200px; height: 60px; z-index: 1000;';
      document.body.append(box);`);
    const box = await window.run.session.find('#e2e-paste');
    await box.click();
    await window.run.session.press(Keys.CONTROL, 'v');
    const pasted = await waitFor('the paste', async () => (await box.property('value')) || false);
    await window.run.exec(`document.getElementById('e2e-paste').remove(); getSelection().removeAllRanges();`);
    const breaks = [...pasted.matchAll(/\n/g)].length;
    assert.equal(breaks, 0, `${breaks} line breaks in the copied text, first at ${JSON.stringify(pasted.slice(pasted.indexOf('\n') - 40, pasted.indexOf('\n') + 40))}`);
    assert.equal(pasted, selected);
  }));

  it('a 90-item list and a 70-row table stay rendered as Markdown while they stream', { timeout: TEST_MS }, () => kept(async () => {
    // Slowly, as a model writes: 200 pieces 60 ms apart.
    for (const [shape, size, source] of [['steps', 90, /\*\*Step 1\*\*/], ['wide', 70, /\| 1 \| Option 1 \|/]]) {
      const seen = await window.askAndWatch(`long ${shape} ${size} every 60`, {
        shape, size, source, shot: { at: Math.round(size * 0.7), file: path.join(dir, `streaming-${shape}.png`) },
      });
      assert.ok(seen.firstAt > 0, `${shape}: rendered while it streamed`);
      assert.deepEqual(seen.bad, [], `${shape}: never again shown as written once rendered`);
      // Past the 4,000 characters that a block was once parsed up to while it grew.
      assert.ok(seen.most >= Math.round(size * 0.75), `${shape}: ${seen.most} items rendered while it streamed`);
    }
  }));

  it('a reader who scrolls up while a long reply opens keeps what they read in place', { timeout: TEST_MS }, () => kept(async () => {
    await window.askAndRender('mixed', 300_000);
    const { before, after } = await window.scrollUpWhileOpening('long mixed 300000');
    note(`scrolled up to "${before.text}" at ${Math.round(before.offset)} px with ${before.headings} sections shown; ` +
      `4 s later "${after.text}" at ${Math.round(after.offset)} px with ${after.headings}`);
    assert.ok(after.headings > before.headings, 'sections came in above the view');
    assert.equal(after.text, before.text, 'the same section at the top of the view');
    assert.ok(Math.abs(after.offset - before.offset) <= 2, `held at ${before.offset} px, now ${after.offset} px`);
  }));

  it('a conversation holding a long reply opens at its end', { timeout: TEST_MS }, () => kept(async () => {
    for (const [shape, size] of CASES) {
      const { opened, atEndAfter } = await window.reopen(`long ${shape} ${size}`, LONG[shape].last(size));
      assert.deepEqual(opened, { end: true, atEnd: true }, `${shape}: opens showing its end`);
      assert.ok(atEndAfter, `${shape}: still at its end once whole`);
    }
  }));
});
