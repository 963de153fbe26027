// Streaming benchmark: a Markdown reply arrives in "delta" events (500 unless
// told), each carrying the whole reply so far, and is rendered by the real
// chat view in headless Chromium. Reports the median and 95th percentile of
// the time from a delta's arrival to the end of the frame that shows it, per
// fifth of the stream, the first and last fifth's mean and median per-delta
// cost side by side, and the totals; the longest the page took to answer a
// script (a timer every 20 ms) while the reply streamed and until it was
// shown; the time from the final event to the end of the frame that shows
// the filed reply whole; and, from a second pass of the same stream, the
// longest gap between the page's frames (a frame loop would change what the
// first pass measures). With several runs, also the median and range of
// these over the runs.
//
// Shapes (--shape): "mixed" (default) is a reply with headings, lists,
// tables, quotes and code blocks of the given length (20,000 characters
// unless told); "paragraph" is one paragraph without a blank line (1,000,000
// characters unless told); "code" is one fenced code block of the given
// number of lines (20,000 unless told) between a lead line and a closing one;
// "table" a table of the given number of rows (2,000 unless told, ~85 KB);
// "list" a numbered list of the given number of items (1,500 unless told).
// After the reply is shown whole, the page opens another conversation and
// then the reply's again, and reports the longest gap between frames.
//
//   npm run bench                       (builds the page first)
//   npm run bench -- 80000 2000         (reply length, delta count)
//   npm run bench -- 80000 2000 --runs 3
//   npm run bench -- --shape paragraph
//   npm run bench -- 20000 --shape code  (lines)
//   npm run bench -- 2000 --shape table  (rows)
//
// Each delta is sent when the page has shown the previous one, so the figures
// are per-delta costs, not queueing. Chromium runs with no DevTools client
// attached: with one, every frame the socket receives is also copied to it,
// at a cost that grows with the reply and that the program never pays. So the
// page sends the question itself and reports its figures over its own socket.
// On a busy machine, running it with a real-time priority
// (`chrt -r 10 npm run bench`) keeps other processes' load out of the figures.
// Needs Debian's chromium; installs it with apt-get when it is missing.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import { makeCodeReply, makeListReply, makeParagraphReply, makeReply, makeTableReply } from './reply.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, '..');
const dist = join(frontend, 'dist');
const CHROMIUM = '/usr/bin/chromium';
const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const runs = Number(option('--runs')) || 1;
// `whole`: what the reply shows once rendered whole (the elements and how many).
const SHAPES = {
  mixed: { size: 20000, make: makeReply },
  paragraph: { size: 1_000_000, make: makeParagraphReply, whole: (r) => ['p strong', r.split('**').length >> 1] },
  code: { size: 20000, make: makeCodeReply },
  table: { size: 2000, make: makeTableReply, whole: (r) => ['tbody > tr', r.split('\n').length - 2] },
  list: { size: 1500, make: makeListReply, whole: (r) => ['ol > li', r.split('\n').length] },
};
const shape = option('--shape') ?? 'mixed';
if (!(shape in SHAPES)) throw new Error(`unknown shape ${shape}; one of ${Object.keys(SHAPES).join(', ')}`);
const positional = args.filter((a, i) => !a.startsWith('--') && !args[i - 1]?.startsWith('--'));
const SIZE = Number(positional[0]) || SHAPES[shape].size;
const DELTAS = Number(positional[1]) || 500;
// How long a run may take before it counts as failed (BENCH_LIMIT_S, seconds).
const LIMIT_S = Number(process.env.BENCH_LIMIT_S) || 600;

function ensureChromium() {
  if (existsSync(CHROMIUM)) return;
  console.log('installing chromium (Debian package)…');
  const sudo = process.getuid && process.getuid() !== 0 ? ['sudo'] : [];
  const run = (args) => {
    const r = spawnSync(sudo.length ? 'sudo' : args[0], sudo.length ? args : args.slice(1), {
      stdio: 'inherit',
      env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
    });
    if (r.status !== 0) throw new Error(`${args.join(' ')} failed`);
  };
  run(['apt-get', 'update', '-qq']);
  run(['apt-get', 'install', '-y', '-qq', '--no-install-recommends', 'chromium']);
}

function build() {
  execFileSync('npm', ['run', '--silent', 'build'], { cwd: frontend, stdio: ['ignore', 'ignore', 'inherit'] });
}

// ---------- servers ----------

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

// Serves the built page with `script` run before the page's own.
function startStatic(script) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent((req.url ?? '/').split('?')[0]));
    const file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    const body = readFileSync(file);
    res.end(extname(file) === '.html' ? body.toString().replace('<head>', `<head><script>${script}</script>`) : body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function startGateway(reply) {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  let onDone;
  const done = new Promise((r) => (onDone = r));
  let total = 0;
  wss.on('connection', (socket) => {
    socket.send(JSON.stringify({ type: 'event', event: 'connect.challenge', payload: { nonce: 'bench', ts: Date.now() } }));
    let step = 0;
    let started = 0;
    const send = (state, text) =>
      socket.send(
        JSON.stringify({
          type: 'event',
          event: 'chat',
          payload: { runId: 'bench-run', sessionKey: 'main', state, message: { role: 'assistant', content: [{ type: 'text', text }] } },
        }),
      );
    const next = () => {
      step += 1;
      if (step > DELTAS) {
        total = performance.now() - started;
        send('final', reply);
        return;
      }
      send('delta', reply.slice(0, Math.round((reply.length * step) / DELTAS)));
    };
    socket.on('message', (data) => {
      const frame = JSON.parse(data.toString());
      if (frame.type === 'bench-ack') {
        next();
      } else if (frame.type === 'bench-result') {
        onDone({ ...frame, total });
      } else if (frame.method === 'connect') {
        socket.send(JSON.stringify({ type: 'res', id: frame.id, ok: true, payload: { type: 'hello-ok' } }));
      } else if (frame.method === 'chat.send') {
        socket.send(JSON.stringify({ type: 'res', id: frame.id, ok: true, payload: { runId: 'bench-run', status: 'started' } }));
        started = performance.now();
        next();
      }
    });
  });
  return new Promise((resolve) => wss.once('listening', () => resolve({ wss, port: wss.address().port, done })));
}

// ---------- the page side ----------

// Stands in for the desktop shell and times each chat delta: from its arrival
// to the end of the frame that shows it. The probe's message listener runs
// before the app's; the first change to the page after a delta is its render,
// whenever that runs, and the frame after it shows it; a task after that
// frame's callbacks runs after its style, layout and paint.
function pageInit({ port, ending, whole, gaps }) {
  const times = [];
  const commits = [];
  // The longest gap between frames from the question until the reply is shown,
  // only in a pass of its own (`gaps`): a frame loop running during the stream
  // makes the browser draw at the display's pace, which the per-delta figure
  // would then read instead of the page's own work.
  let maxGap = 0;
  let lastFrame = 0;
  const frames = (now) => {
    maxGap = Math.max(maxGap, now - lastFrame);
    lastFrame = now;
    if (probing) requestAnimationFrame(frames);
  };
  // Opens another conversation and then the reply's again: the longest gap
  // between frames from that click over the next 3 s.
  const reopen = (done) => {
    document.querySelector('.sidebar-new-btn').click();
    setTimeout(() => {
      let longest = 0;
      let last = performance.now();
      const until = last + 3000;
      const tick = (now) => {
        longest = Math.max(longest, now - last);
        last = now;
        if (now < until) requestAnimationFrame(tick);
        else done(longest);
      };
      document.querySelector('.sidebar-list button').click();
      requestAnimationFrame(tick);
    }, 1000);
  };
  // The page answers a script: how late a 20 ms timer fires, at most, from
  // the question until the reply is shown whole.
  let maxLate = 0;
  let probing = true;
  const probe = (due) =>
    setTimeout(() => {
      maxLate = Math.max(maxLate, performance.now() - due);
      if (probing) probe(performance.now() + 20);
    }, 20);
  probe(performance.now() + 20);
  window.__MOSSGROVE_SHELL__ = {
    async invoke(command) {
      switch (command) {
        case 'is_setup_complete':
          return true;
        case 'get_gateway_info':
          return { port, token: 'bench-token', state: 'Running' };
        case 'get_device_info':
          return { device_id: '0'.repeat(64), public_key: 'A'.repeat(43) };
        case 'sign_device_auth':
          return 'B'.repeat(86);
        default:
          throw `unknown command ${command}`;
      }
    },
    async listen() {
      return () => {};
    },
    async appVersion() {
      return '0.2.0';
    },
    async openUrl() {},
  };
  const NativeWebSocket = window.WebSocket;
  const hop = (fn) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => fn();
    ch.port2.postMessage(0);
  };
  window.WebSocket = class extends NativeWebSocket {
    constructor(...args) {
      super(...args);
      let t0 = 0;
      let pending = false;
      new MutationObserver(() => {
        if (!pending) return;
        pending = false;
        commits.push(performance.now() - t0);
        requestAnimationFrame(() =>
          hop(() => {
            times.push(performance.now() - t0);
            this.send(JSON.stringify({ type: 'bench-ack' }));
          }),
        );
      }).observe(document.documentElement, { childList: true, characterData: true, subtree: true });
      this.addEventListener('message', (ev) => {
        if (ev.data.includes('"state":"final"')) {
          // Reported at the end of the first frame that shows the filed
          // reply whole (no longer the stream's bubble).
          const finalAt = performance.now();
          const shown = () => {
            const bubbles = document.querySelectorAll('.message-assistant');
            const last = bubbles[bubbles.length - 1];
            return (
              !!last &&
              !last.querySelector('.message-markdown-group--streaming, .message-markdown--loading, .message-markdown-plain') &&
              last.textContent.trimEnd().endsWith(ending) &&
              (!whole || last.querySelectorAll(whole[0]).length === whole[1])
            );
          };
          const wait = () =>
            requestAnimationFrame(() => {
              if (!shown()) return wait();
              hop(() => {
                probing = false;
                const rendered = document.querySelectorAll('.message-assistant pre code.hljs').length;
                const finalToShown = performance.now() - finalAt;
                reopen((openGap) =>
                  this.send(
                    JSON.stringify({ type: 'bench-result', times, commits, rendered, maxLate, maxGap, finalToShown, openGap }),
                  ),
                );
              });
            });
          wait();
        }
        if (!ev.data.includes('"state":"delta"')) return;
        t0 = performance.now();
        pending = true;
      });
    }
  };
  // Sends the question as a user would, once the page is connected.
  const ask = () => {
    const input = document.querySelector('textarea[aria-label="消息输入框"]');
    if (document.querySelector('.status-bar')?.textContent !== '已连接' || !input || input.disabled) {
      setTimeout(ask, 50);
      return;
    }
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(
      input,
      'Please write a long answer with code.',
    );
    input.dispatchEvent(new Event('input', { bubbles: true }));
    lastFrame = performance.now();
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    if (gaps) requestAnimationFrame(frames);
  };
  setTimeout(ask, 50);
}

function percentile(sorted, p) {
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

// Chromium with the page and nothing else; killed with all its processes.
function startChromium(url) {
  const profile = mkdtempSync(join(tmpdir(), 'stream-bench-'));
  const child = spawn(
    CHROMIUM,
    [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      // Frames as soon as they are ready, so the figure is the page's own
      // work and not the wait for the next display refresh.
      '--disable-gpu-vsync',
      '--disable-frame-rate-limit',
      '--window-size=1200,800',
      `--user-data-dir=${profile}`,
      url,
    ],
    { detached: true, stdio: 'ignore', env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'disabled:' } },
  );
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    exited,
    async stop() {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
      await exited;
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

async function runOnce(reply, gaps) {
  const gateway = await startGateway(reply);
  // The last words of the shapes that end in plain words; a mixed reply is
  // cut anywhere, so there the filed bubble counts as the reply shown.
  const whole = SHAPES[shape].whole?.(reply);
  const ending = shape === 'mixed' || whole ? '' : reply.trimEnd().split('\n').at(-1).slice(-12);
  const staticServer = await startStatic(`(${pageInit})(${JSON.stringify({ port: gateway.port, ending, whole, gaps })})`);
  const browser = startChromium(`http://127.0.0.1:${staticServer.address().port}/index.html`);
  try {
    return await Promise.race([
      gateway.done,
      browser.exited.then((code) => Promise.reject(new Error(`chromium exited (${code})`))),
      new Promise((_, reject) => setTimeout(() => reject(new Error(`no result within ${LIMIT_S} s`)), LIMIT_S * 1000).unref()),
    ]);
  } finally {
    await browser.stop();
    gateway.wss.close();
    staticServer.close();
  }
}

async function main() {
  ensureChromium();
  build();
  const reply = SHAPES[shape].make(SIZE);
  const codeBlocks = (reply.match(/^```\w+$/gm) ?? []).length;
  const lines = reply.split('\n').length;
  const version = execFileSync(CHROMIUM, ['--version'], { encoding: 'utf8' }).trim();
  console.log(
    `${version}; ${shape} reply of ${reply.length} chars in ${lines} lines with ${codeBlocks} code blocks, ${DELTAS} deltas`,
  );
  const summary = [];
  for (let r = 1; r <= runs; r++) {
    const { times, commits, total, rendered, maxLate, finalToShown, openGap } = await runOnce(reply, false);
    // The frame gaps in a pass of their own.
    const { maxGap } = await runOnce(reply, true);
    const stats = (xs) => {
      const sorted = [...xs].sort((a, b) => a - b);
      return `median ${percentile(sorted, 50).toFixed(1)} ms, p95 ${percentile(sorted, 95).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`;
    };
    const sum = times.reduce((a, b) => a + b, 0);
    console.log(`run ${r}: ${times.length} deltas`);
    console.log(`  delta -> rendered frame: ${stats(times)}; sum ${sum.toFixed(0)} ms`);
    console.log(`  delta -> DOM committed:  ${stats(commits)}`);
    const fifth = (q) => times.slice(Math.round((q * times.length) / 5), Math.round(((q + 1) * times.length) / 5));
    const width = String(times.length).length;
    for (let q = 0; q < 5; q++) {
      const from = Math.round((q * times.length) / 5) + 1;
      const to = Math.round(((q + 1) * times.length) / 5);
      console.log(`  deltas ${String(from).padStart(width)}-${String(to).padStart(width)}: ${stats(fifth(q))}`);
    }
    const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
    const median = (xs) => percentile([...xs].sort((a, b) => a - b), 50);
    const first = mean(fifth(0));
    const last = mean(fifth(4));
    console.log(
      `  per-delta cost, mean: first fifth ${first.toFixed(1)} ms, last fifth ${last.toFixed(1)} ms ` +
        `(last / first ${(last / first).toFixed(2)})`,
    );
    // A few seconds of another process's load lift one fifth's mean but
    // hardly its median.
    const medianRatio = median(fifth(4)) / median(fifth(0));
    console.log(
      `  per-delta cost, median: first fifth ${median(fifth(0)).toFixed(1)} ms, last fifth ${median(fifth(4)).toFixed(1)} ms ` +
        `(last / first ${medianRatio.toFixed(2)})`,
    );
    summary.push({
      p95: percentile([...times].sort((a, b) => a - b), 95),
      ratio: last / first,
      medianRatio,
      maxLate,
      maxGap,
      finalToShown,
      openGap,
    });
    console.log(`  whole stream (first delta sent to last frame acknowledged): ${total.toFixed(0)} ms; final reply has ${rendered} highlighted code blocks`);
    console.log(`  longest wait for a script (20 ms timer), question to reply shown: ${maxLate.toFixed(0)} ms`);
    console.log(`  longest gap between frames, question to reply shown (a pass of its own): ${maxGap.toFixed(0)} ms`);
    console.log(`  final event -> whole reply shown: ${finalToShown.toFixed(0)} ms`);
    console.log(`  opening its conversation again: longest gap between frames ${openGap.toFixed(0)} ms`);
  }
  if (runs > 1) {
    const line = (name, key, unit) => {
      const xs = summary.map((s) => s[key]).sort((a, b) => a - b);
      const digits = unit === '' ? 2 : 1;
      return `${name} ${percentile(xs, 50).toFixed(digits)}${unit} (${xs[0].toFixed(digits)}-${xs.at(-1).toFixed(digits)})`;
    };
    console.log(
      `over ${runs} runs, median (range): ${line('p95', 'p95', ' ms')}; ` +
        `${line('last / first by means', 'ratio', '')}; ${line('by medians', 'medianRatio', '')}; ` +
        `${line('longest wait for a script', 'maxLate', ' ms')}; ${line('longest frame gap', 'maxGap', ' ms')}; ` +
        `${line('final -> shown', 'finalToShown', ' ms')}; ${line('opening: longest frame gap', 'openGap', ' ms')}`,
    );
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
