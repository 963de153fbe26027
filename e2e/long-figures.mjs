// Figures of long replies in the real window (WebKitGTK under Xvfb, the
// bundled gateway, a fake provider on loopback): for a 2,000-row table, a
// 1,500-item list, a 150 KB and a 1 MB paragraph, the time from the reply's
// final event to its whole rendering, the longest gap between the page's
// frames from the question until then, and when its conversation is opened
// again, and the web processes' memory with the reply on screen and with an
// empty conversation open instead; and for long paragraphs streamed in
// pieces of a given size, the longest frame gap until the page shows their
// end and until it shows them rendered whole, and how long after the
// provider sent its last piece each was. Figures, not a test:
//   e2e/offline.sh node e2e/long-figures.mjs [build-dir] [--streams[=lower|paragraph]]
import path from 'node:path';
import { LONG, startLongReplies } from './support/long-replies.mjs';
import { descendants, rssKiB } from './support/processes.mjs';

// The resident memory of the web processes under the program, in MiB.
function webRssMiB(root) {
  const web = descendants(root).filter((p) => p.name.startsWith('WebKitWebProces'));
  return Math.round(web.reduce((sum, p) => sum + rssKiB(p.pid), 0) / 1024);
}

const settle = () => new Promise((r) => setTimeout(r, 3000));

// --streams: only the long paragraphs streamed in pieces.
const onlyStreams = process.argv.some((a) => a === '--streams' || a.startsWith('--streams='));
// --streams=<shape>: only the streams of that shape ("lower" or "paragraph").
const onlyShape = process.argv.find((a) => a.startsWith('--streams='))?.slice('--streams='.length);
const buildArg = process.argv.slice(2).find((a) => !a.startsWith('--'));
if (buildArg) process.env.E2E_BUILD_DIR = path.resolve(buildArg);
const CASES = [['table', 2000], ['list', 1500], ['paragraph', 150_000], ['paragraph', 1_000_000]];

// How long WebKit takes to lay out (style and layout, not paint) a reply
// bubble holding a table, a list or a paragraph of the given size, built as
// the page renders them.
const LAYOUT = {
  table: [250, 500, 1000, 2000, 4000],
  list: [500, 1000, 2000, 4000],
  paragraph: [25_000, 50_000, 100_000, 200_000, 400_000],
};

async function layoutTimes(run) {
  const out = [];
  for (const [shape, sizes] of Object.entries(LAYOUT)) {
    for (const size of sizes) {
      const ms = await run.exec(`
        const [shape, size] = arguments;
        const bubble = document.createElement('div');
        bubble.className = 'message-bubble message-assistant';
        const md = document.createElement('div');
        md.className = 'message-markdown';
        let html = '';
        if (shape === 'table') {
          html = '<table><thead><tr><th>#</th><th>country</th><th>capital</th><th>note</th></tr></thead><tbody>';
          for (let i = 1; i <= size; i++) html += '<tr><td>' + i + '</td><td>Country ' + i + '</td><td>City ' + i + '</td><td><strong>n' + (i % 10) + '</strong></td></tr>';
          html += '</tbody></table>';
        } else if (shape === 'list') {
          html = '<ol>';
          for (let i = 1; i <= size; i++) html += '<li>item ' + i + ' with <em>some</em> words</li>';
          html += '</ol>';
        } else {
          html = '<p>';
          for (let i = 0; html.length < size * 1.3; i++) html += 'Step ' + i + ' sends <strong>each delta</strong> with the <em>whole reply</em> so far, as <code>chunk-' + i + '</code> shows; see <a href="https://example.com/notes/' + i + '">the notes</a> for more. ';
          html += '</p>';
        }
        md.innerHTML = html;
        bubble.appendChild(md);
        const list = document.querySelector('.message-list');
        void list.offsetHeight;
        const t0 = performance.now();
        list.appendChild(bubble);
        void list.scrollHeight;
        const ms = performance.now() - t0;
        bubble.remove();
        void list.offsetHeight;
        return ms;`, shape, size);
      out.push({ shape, size, 'style + layout (ms)': Math.round(ms) });
    }
  }
  return out;
}

// Long paragraphs streamed in pieces of a given size, as providers send
// them: sentences in lower case (where no sentence's end is seen) or
// ordinary ones, and how many milliseconds the provider waits between pieces.
const STREAMS = [
  ['lower', 100_000, 32, 5],
  ['lower', 300_000, 256, 5],
  ['lower', 1_000_000, 4096, 20],
  ['paragraph', 1_000_000, 4096, 20],
];

const window = await startLongReplies({ note: () => {} });
const rows = [];
try {
  const streams = [];
  for (const [shape, size, piece, every] of STREAMS.filter(([shape]) => !onlyShape || shape === onlyShape)) {
    const { selector, count, last } = LONG[shape];
    const { gap, behind, gapToWhole, wholeBehind } = await window.askAndFollow(
      `long ${shape} ${size} in ${piece} every ${every}`, last(size), { selector, count: count(size) });
    streams.push({
      paragraph: `${shape === 'lower' ? 'lower-case sentences' : 'ordinary sentences'}, ${size} characters`,
      'pieces (characters)': piece,
      'longest frame gap (ms)': gap,
      'end shown after the provider sent it (ms)': Math.round(behind),
      'longest frame gap until rendered whole (ms)': gapToWhole,
      'rendered whole after the provider (ms)': Math.round(wholeBehind),
    });
    await settle();
  }
  console.table(streams);
  if (!onlyStreams) console.table(await layoutTimes(window.run));
  for (const [shape, size] of onlyStreams ? [] : CASES) {
    const shown = await window.askAndRender(shape, size);
    await settle();
    const rssShown = webRssMiB(window.run.pid);
    await (await window.run.session.find('.sidebar-new-btn')).click();
    await settle();
    const rssAway = webRssMiB(window.run.pid);
    const opened = await window.reopen(`long ${shape} ${size}`, LONG[shape].last(size));
    rows.push({
      reply: `${shape} ${size}`,
      'final -> rendered whole (ms)': Math.round(shown.filedToWhole),
      'longest frame gap, question to whole (ms)': shown.gap,
      'of which after the final event (ms)': shown.afterFinal,
      'longest frame gap, opening (ms)': opened.gap,
      'end shown at the click': opened.opened.end && opened.opened.atEnd,
      'web RSS shown / away (MiB)': `${rssShown} / ${rssAway}`,
    });
  }
} finally {
  await window.stop();
}
if (!onlyStreams) console.table(rows);
