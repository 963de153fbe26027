// Start-up benchmark of the built program, side by side with a minimal
// WebKitGTK program (scripts/benchmark-minimal.c, compiled here into a
// temporary folder) that shows the same built page in a window of the same
// size. Runs alternate between the two; each run gets a fresh HOME (a first
// launch). Per run and program:
//   - first paint: from spawning the program to the page's first paint;
//   - CPU of the first 10 s, summed over every process of the program;
//   - RSS and PSS summed over every process of the program, at 10 s;
//   - CPU of the web process while the page is idle and while the
//     "连接中…" pulse and the typing indicator animate (elements with the
//     page's own classes put over the page), 5 s each.
// The figures are medians; the ratios are the program's over the minimal's.
// WEBKIT_SKIA_ENABLE_CPU_RENDERING is removed from both environments: the
// minimal program takes WebKit's default path, the program its own choice.
// Usage: node scripts/benchmark.mjs [build-dir] [runs]
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSessionBus, suiteMarker, sweep } from '../e2e/support/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(process.argv[2] || 'build');
const runs = Number(process.argv[3] || 5);
const program = path.join(buildDir, 'mossgrove');
const dist = path.join(here, '..', 'frontend', 'dist');
const windowMs = 10_000;
const animationMs = 5_000;
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function buildMinimal(dir) {
  const out = path.join(dir, 'benchmark-minimal');
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0', 'webkit2gtk-4.1']).toString().trim().split(/\s+/);
  execFileSync('cc', ['-O2', path.join(here, 'benchmark-minimal.c'), '-o', out, ...flags], { stdio: 'inherit' });
  return out;
}

// The built page for the minimal program, over loopback HTTP.
function serveDist() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
  const server = http.createServer((req, res) => {
    const rel = path.normalize(decodeURIComponent((req.url ?? '/').split('?')[0]));
    const file = path.join(dist, rel === '/' ? 'index.html' : rel);
    if (!file.startsWith(dist) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let out = '';
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(`:${out.trim()}`);
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, child };
}

async function webdriver(base, method, route, body) {
  const res = await fetch(base + route, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${route}: ${JSON.stringify(json)}`);
  return json.value;
}

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return '';
  }
}

const rssKiB = (pid) => Number(readProc(pid, 'status').match(/VmRSS:\s+(\d+) kB/)?.[1] ?? 0);
// Proportional set size: pages shared between processes counted in proportion.
const pssKiB = (pid) => Number(readProc(pid, 'smaps_rollup').match(/Pss:\s+(\d+) kB/)?.[1] ?? 0);

// CPU seconds of a process, with those of its children that it has reaped.
function cpuSeconds(pid) {
  const stat = readProc(pid, 'stat');
  if (!stat) return 0;
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // Fields 14-17 of stat: utime, stime, cutime, cstime.
  return (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / ticksPerSecond;
}

// `root` and every process below it, with its command name.
function tree(root) {
  const parent = new Map();
  const comm = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = readProc(entry, 'stat');
    if (!stat) continue;
    const close = stat.lastIndexOf(')');
    comm.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
    parent.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
  }
  const out = [{ pid: root, comm: comm.get(root) }];
  for (const pid of parent.keys()) {
    for (let p = parent.get(pid); p; p = parent.get(p)) {
      if (p === root) {
        out.push({ pid, comm: comm.get(pid) });
        break;
      }
    }
  }
  return out;
}

const [suiteKey, suiteValue] = suiteMarker.split('=');

const isWeb = (p) => /WebKitWebProces/.test(p.comm);
const isNetwork = (p) => /WebKitNetworkPr/.test(p.comm);
const sum = (list, of) => list.reduce((n, p) => n + of(p.pid), 0);

// The two animations the chat view can show at rest, with the page's classes,
// put over whatever the page shows.
const ANIMATE = `
  const box = document.createElement('div');
  box.id = 'benchmark-animations';
  box.style.cssText = 'position:fixed;left:16px;top:16px;z-index:2147483647;width:320px;background:#fff';
  box.innerHTML = '<div class="status-bar"><span class="status-dot status-dot--connecting"></span><span>连接中…</span></div>' +
    '<div class="message-bubble message-assistant"><div class="typing-indicator">' +
    '<span class="dot"></span><span class="dot"></span><span class="dot"></span></div></div>';
  document.body.appendChild(box);
  return true;`;

async function oneRun(kind, display, command, bus) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mossgrove-bench-'));
  const inspector = await freePort();
  const driverPort = await freePort();
  const env = {
    ...process.env,
    [suiteKey]: suiteValue,
    DBUS_SESSION_BUS_ADDRESS: bus,
    HOME: home,
    DISPLAY: display,
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    NO_AT_BRIDGE: '1',
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
  };
  delete env.WEBKIT_SKIA_ENABLE_CPU_RENDERING;
  const spawnedAt = performance.timeOrigin + performance.now();
  const app = spawn(command[0], command.slice(1), { env, stdio: 'ignore', detached: true });
  const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`], {
    env: { ...process.env, [suiteKey]: suiteValue, DBUS_SESSION_BUS_ADDRESS: bus, DISPLAY: display },
    stdio: 'ignore',
    detached: true,
  });
  // The first-10-s figures are taken at 10 s whatever the driver is doing.
  const atTen = new Promise((resolve) =>
    setTimeout(() => {
      const procs = tree(app.pid);
      resolve({
        cpu: sum(procs, cpuSeconds),
        rss: sum(procs, rssKiB),
        pss: sum(procs, pssKiB),
        webRss: sum(procs.filter(isWeb), rssKiB),
        networkRss: sum(procs.filter(isNetwork), rssKiB),
        programRss: rssKiB(app.pid),
        processes: procs.length,
      });
    }, spawnedAt + windowMs - (performance.timeOrigin + performance.now())),
  );
  const base = `http://127.0.0.1:${driverPort}`;
  try {
    let session;
    const deadline = Date.now() + 60_000;
    while (!session && Date.now() < deadline) {
      try {
        session = (await webdriver(base, 'POST', '/session', { capabilities: { alwaysMatch: {} } })).sessionId;
      } catch {
        await sleep(100);
      }
    }
    if (!session) throw new Error(`${kind}: no WebDriver session`);
    const execute = (script) => webdriver(base, 'POST', `/session/${session}/execute/sync`, { script, args: [] });
    let paint;
    while (!paint && Date.now() < deadline) {
      paint = await execute(`const p = performance.getEntriesByType('paint');
        const e = p.find((x) => x.name === 'first-contentful-paint') || p.find((x) => x.name === 'first-paint');
        return e ? {at: performance.timeOrigin + e.startTime, name: e.name} : null;`);
      if (!paint) await sleep(100);
    }
    if (!paint) throw new Error(`${kind}: the page reported no paint`);
    const ten = await atTen;

    const webCpu = () => sum(tree(app.pid).filter(isWeb), cpuSeconds);
    const idleFrom = webCpu();
    await sleep(animationMs);
    const idle = webCpu() - idleFrom;
    await execute(ANIMATE);
    const animatedFrom = webCpu();
    await sleep(animationMs);
    const animated = webCpu() - animatedFrom;
    return {
      firstPaintMs: paint.at - spawnedAt,
      ...ten,
      idleWebCpuPct: (100 * idle) / (animationMs / 1000),
      animatedWebCpuPct: (100 * animated) / (animationMs / 1000),
    };
  } finally {
    for (const child of [driver, app]) {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        /* gone */
      }
    }
    await sleep(500);
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const mib = (k) => k / 1024;

if (!fs.existsSync(program)) {
  console.error(`not built: ${program}`);
  process.exit(1);
}
if (!fs.existsSync(path.join(dist, 'index.html'))) {
  console.error(`page not built: ${dist}`);
  process.exit(1);
}
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'mossgrove-minimal-'));
const minimal = buildMinimal(tmp);
const server = await serveDist();
const pageUrl = `http://127.0.0.1:${server.address().port}/`;
const { display, child: xvfb } = await startXvfb();
// A session bus of our own: with none, the toolkit autolaunches one (and an
// accessibility bus) that would outlive the benchmark.
const bus = await startSessionBus();
const results = { program: [], minimal: [] };
const commands = { program: [program], minimal: [minimal, pageUrl] };
try {
  for (let i = 0; i < runs; i++) {
    for (const kind of i % 2 ? ['minimal', 'program'] : ['program', 'minimal']) {
      const r = await oneRun(kind, display, commands[kind], bus.address);
      results[kind].push(r);
      console.log(
        `run ${i + 1} ${kind.padEnd(7)}: first paint ${r.firstPaintMs.toFixed(0)} ms, CPU 10 s ${r.cpu.toFixed(2)} s, ` +
          `RSS ${mib(r.rss).toFixed(0)} MiB, PSS ${mib(r.pss).toFixed(0)} MiB (${r.processes} processes), ` +
          `web process CPU idle ${r.idleWebCpuPct.toFixed(1)} %, animating ${r.animatedWebCpuPct.toFixed(1)} %`,
      );
    }
  }
} finally {
  bus.stop();
  sweep(suiteMarker);
  xvfb.kill('SIGKILL');
  server.close();
  fs.rmSync(tmp, { recursive: true, force: true });
}

const m = (kind, key) => median(results[kind].map((r) => r[key]));
const rows = [
  ['first paint (ms)', 'firstPaintMs', (x) => x.toFixed(0)],
  ['CPU first 10 s (s)', 'cpu', (x) => x.toFixed(2)],
  ['RSS all processes (MiB)', 'rss', (x) => mib(x).toFixed(1)],
  ['PSS all processes (MiB)', 'pss', (x) => mib(x).toFixed(1)],
  ['  RSS main process (MiB)', 'programRss', (x) => mib(x).toFixed(1)],
  ['  RSS web process (MiB)', 'webRss', (x) => mib(x).toFixed(1)],
  ['  RSS network process (MiB)', 'networkRss', (x) => mib(x).toFixed(1)],
  ['web process CPU, idle (%)', 'idleWebCpuPct', (x) => x.toFixed(1)],
  ['web process CPU, pulse + typing dots (%)', 'animatedWebCpuPct', (x) => x.toFixed(1)],
];
console.log(`\nmedians of ${runs} runs each (${os.cpus().length} cores); ratio = program / minimal`);
console.log(`${''.padEnd(42)}${'program'.padStart(10)}${'minimal'.padStart(10)}${'ratio'.padStart(8)}`);
for (const [label, key, fmt] of rows) {
  const p = m('program', key);
  const q = m('minimal', key);
  const ratio = q > 0 ? (p / q).toFixed(2) : '-';
  console.log(`${label.padEnd(42)}${fmt(p).padStart(10)}${fmt(q).padStart(10)}${ratio.padStart(8)}`);
}
console.log(`PSS difference (program - minimal): ${(mib(m('program', 'pss')) - mib(m('minimal', 'pss'))).toFixed(1)} MiB`);
