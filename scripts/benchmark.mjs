// Start-up benchmark of the built program: the time from spawning it to the
// page's first paint, and the resident memory of the program and of its web
// process once the page is up. Each run gets a fresh HOME (a first launch);
// the figures are the medians of the runs.
// Usage: node scripts/benchmark.mjs [build-dir] [runs]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startSessionBus, suiteMarker, sweep } from '../e2e/support/harness.mjs';

const buildDir = path.resolve(process.argv[2] || 'build');
const runs = Number(process.argv[3] || 7);
const program = path.join(buildDir, 'mossgrove');
const settleMs = 3000;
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

function rssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// Proportional set size: shared libraries counted in proportion to their users.
function pssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/Pss:\s+(\d+) kB/);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// Every process below `root`, with its command name.
function descendants(root) {
  const parent = new Map();
  const comm = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      comm.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
      parent.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const out = [];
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

async function oneRun(display, bus) {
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
    NO_AT_BRIDGE: '1',
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
  };
  const spawnedAt = performance.timeOrigin + performance.now();
  const app = spawn(program, [], { env, stdio: 'ignore', detached: true });
  const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`], {
    env: { ...process.env, [suiteKey]: suiteValue, DBUS_SESSION_BUS_ADDRESS: bus, DISPLAY: display },
    stdio: 'ignore',
    detached: true,
  });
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
    if (!session) throw new Error('no WebDriver session');
    let paint;
    while (!paint && Date.now() < deadline) {
      paint = await webdriver(base, 'POST', `/session/${session}/execute/sync`, {
        script: `const p = performance.getEntriesByType('paint');
                 const e = p.find((x) => x.name === 'first-contentful-paint') || p.find((x) => x.name === 'first-paint');
                 return e ? {at: performance.timeOrigin + e.startTime, name: e.name} : null;`,
        args: [],
      });
      if (!paint) await sleep(50);
    }
    if (!paint) throw new Error('the page reported no paint');
    await sleep(settleMs);
    const tree = descendants(app.pid);
    const web = tree.filter((p) => /WebKitWebProces/.test(p.comm));
    const network = tree.filter((p) => /WebKitNetworkPr/.test(p.comm));
    const sum = (list, of = rssKiB) => list.reduce((n, p) => n + of(p.pid), 0);
    return {
      firstPaintMs: paint.at - spawnedAt,
      paintEntry: paint.name,
      programKiB: rssKiB(app.pid),
      webKiB: sum(web),
      networkKiB: sum(network),
      programPssKiB: pssKiB(app.pid),
      webPssKiB: sum(web, pssKiB),
    };
  } finally {
    for (const child of [driver, app]) {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    await sleep(300);
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

if (!fs.existsSync(program)) {
  console.error(`not built: ${program}`);
  process.exit(1);
}
const { display, child: xvfb } = await startXvfb();
// A session bus of our own: with none, the toolkit autolaunches one (and an
// accessibility bus) that would outlive the benchmark.
const bus = await startSessionBus();
const results = [];
try {
  for (let i = 0; i < runs; i++) {
    const r = await oneRun(display, bus.address);
    results.push(r);
    console.log(`run ${i + 1}: first paint ${r.firstPaintMs.toFixed(0)} ms (${r.paintEntry}), ` +
      `RSS program ${(r.programKiB / 1024).toFixed(1)} MiB, web process ${(r.webKiB / 1024).toFixed(1)} MiB, ` +
      `network process ${(r.networkKiB / 1024).toFixed(1)} MiB`);
  }
} finally {
  bus.stop();
  sweep(suiteMarker);
  xvfb.kill('SIGKILL');
}
const mib = (k) => (k / 1024).toFixed(1);
console.log(`\nmedians of ${runs} runs (${os.cpus().length} cores):`);
console.log(`  cold start to first paint: ${median(results.map((r) => r.firstPaintMs)).toFixed(0)} ms`);
console.log(`  RSS program:               ${mib(median(results.map((r) => r.programKiB)))} MiB`);
console.log(`  RSS web process:           ${mib(median(results.map((r) => r.webKiB)))} MiB`);
console.log(`  RSS network process:       ${mib(median(results.map((r) => r.networkKiB)))} MiB`);
console.log(`  RSS program + web process: ${mib(median(results.map((r) => r.programKiB + r.webKiB)))} MiB`);
console.log(`  PSS program:               ${mib(median(results.map((r) => r.programPssKiB)))} MiB`);
console.log(`  PSS web process:           ${mib(median(results.map((r) => r.webPssKiB)))} MiB`);
