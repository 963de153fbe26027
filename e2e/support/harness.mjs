// What the end-to-end journeys stand on: a virtual display, the built program
// started through WebKitWebDriver with a temporary HOME, polling waits, the
// gateway processes of a run, and the logs kept when a journey fails.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { newSession, waitForDriver } from './webdriver.mjs';

export const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = path.resolve(process.env.E2E_BUILD_DIR || path.join(sourceDir, 'build'));
export const artifactsDir = path.resolve(process.env.E2E_ARTIFACTS_DIR || path.join(sourceDir, 'e2e-artifacts'));
export const programPath = path.join(buildDir, 'mossgrove');

// Generous limits: CI machines may have two cores, and the gateway alone
// needs several seconds to become healthy.
export const GATEWAY_START_MS = 120_000;
export const PAGE_MS = 60_000;
export const JOURNEY_MS = 300_000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// For races against a limit: a timer that does not keep the process alive.
const limit = (ms, value = null) => new Promise((r) => setTimeout(() => r(value), ms).unref());

let waitLogger = null;
/** `fn(what, ms)` hears of every wait that took longer than half a second. */
export function onLongWait(fn) { waitLogger = fn; }

/** Polls `probe` until it returns a truthy value; returns that value. */
export async function waitFor(what, probe, { timeoutMs = 30_000, intervalMs = 100 } = {}) {
  const started = Date.now();
  const deadline = started + timeoutMs;
  let last;
  let lastError;
  for (;;) {
    try {
      last = await probe();
      if (last) {
        if (waitLogger && Date.now() - started > 500) waitLogger(what, Date.now() - started);
        return last;
      }
      lastError = undefined;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() >= deadline) break;
    await sleep(intervalMs);
  }
  const detail = lastError ? `last error: ${lastError.message}` : `last value: ${JSON.stringify(last)}`;
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (${detail})`);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function isAlive(pid) {
  try {
    process.kill(pid, 0);
    // A zombie still answers signal 0; it is gone for our purposes.
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

function killQuietly(pid, signal = 'SIGKILL') {
  try { process.kill(pid, signal); } catch { /* already gone */ }
}

/** Processes whose environment holds the entry `wanted` ("NAME=value"). */
export function pidsWithEnv(wanted) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const env = fs.readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
      if (env.includes(wanted) && isAlive(Number(entry))) pids.push(Number(entry));
    } catch { /* gone or not ours */ }
  }
  return pids;
}

/** Processes whose environment names `stateDir` as the gateway's state directory. */
export function gatewayPids(stateDir) {
  return pidsWithEnv(`OPENCLAW_STATE_DIR=${stateDir}`);
}

/**
 * Ends every process that inherited the environment entry `marker`: what the
 * program and its toolkit start on their own (web processes, the gateway, a
 * session or accessibility bus) has no other tie to the test.
 */
export function sweep(marker) {
  for (const pid of pidsWithEnv(marker)) {
    if (pid !== process.pid) killQuietly(pid);
  }
}

// Every process of this test run carries this entry, so that nothing outlives it.
export const suiteMarker = `E2E_SUITE=${process.pid}-${Date.now()}`;
const [suiteKey, suiteValue] = suiteMarker.split('=');

/** A D-Bus session bus of our own, so that nothing autolaunches one that outlives the run. */
export async function startSessionBus() {
  const child = spawn('dbus-daemon', ['--session', '--nofork', '--print-address'], {
    stdio: ['ignore', 'pipe', 'ignore'],
    env: { ...process.env, [suiteKey]: suiteValue },
  });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('dbus-daemon did not start')), 30_000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) { clearTimeout(timer); resolve(out.trim()); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`dbus-daemon exited (${code})`)); });
  });
  return {
    address,
    stop: () => killQuietly(child.pid),
  };
}

/** Milliseconds since boot, from /proc/uptime (10 ms steps). */
export function uptimeMs() {
  return Math.round(Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000);
}

/** When a process started, in milliseconds since boot (10 ms steps). */
export function processStartUptimeMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticksPerSecond = 100; // USER_HZ on Linux x86-64
  return (Number(fields[19]) * 1000) / ticksPerSecond;
}

export function readIfExists(file) {
  try { return fs.readFileSync(file, 'utf8'); } catch { return ''; }
}

/** Xvfb on a free display number. */
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x1000x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    env: { ...process.env, [suiteKey]: suiteValue },
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const display = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${stderr}`)), 30_000);
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) { clearTimeout(timer); resolve(`:${out.trim()}`); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited (${code}): ${stderr}`)); });
  });
  return {
    display,
    pid: child.pid,
    stop: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await Promise.race([gone, limit(5000)]);
      killQuietly(child.pid);
    },
  };
}

let closeWindowTool;
/** Builds the small X11 helper that closes a window as a window manager would. */
export function closeWindowTool_() {
  if (closeWindowTool) return closeWindowTool;
  const out = path.join(os.tmpdir(), `mossgrove-e2e-close-window-${process.pid}`);
  execFileSync('cc', ['-O2', '-o', out, path.join(sourceDir, 'e2e/support/close-window.c'), '-lX11'], { stdio: 'inherit' });
  closeWindowTool = out;
  return out;
}

/**
 * One run of the program under WebKitWebDriver.
 * `home` is the HOME it runs with; `env` holds what the test adds.
 */
export class AppRun {
  constructor({ name, home, display, bus, env = {} }) {
    this.bus = bus;
    this.name = name;
    this.home = home;
    this.stateDir = path.join(home, '.mossgrove');
    this.display = display;
    this.extraEnv = env;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `mossgrove-e2e-${name}-`));
    this.outputFile = path.join(this.dir, 'program-output.log');
    this.pidFile = path.join(this.dir, 'program.pid');
    this.exitFile = path.join(this.dir, 'program.exit');
    this.driverLog = path.join(this.dir, 'webdriver.log');
    this.session = null;
    this.driver = null;
  }

  get appLog() { return path.join(this.stateDir, 'app.log'); }
  get gatewayLog() { return path.join(this.stateDir, 'gateway.log'); }

  async start() {
    if (!fs.existsSync(programPath)) throw new Error(`the program is not built: ${programPath}`);
    const port = await freePort();
    const env = {
      ...process.env,
      ...this.extraEnv,
      [suiteKey]: suiteValue,
      HOME: this.home,
      DISPLAY: this.display,
      NO_AT_BRIDGE: '1',
      E2E_APP_OUTPUT: this.outputFile,
      E2E_APP_PID_FILE: this.pidFile,
      E2E_APP_EXIT_FILE: this.exitFile,
    };
    delete env.WAYLAND_DISPLAY;
    // On the machine's own loopback the default gateway port may be taken
    // (by another run, or by the user's Mossgrove); a private one has it free.
    if (process.env.E2E_NETWORK !== 'private' && !env.MOSSGROVE_GATEWAY_PORT) {
      env.MOSSGROVE_GATEWAY_PORT = String(await freePort());
    }
    if (this.bus) env.DBUS_SESSION_BUS_ADDRESS = this.bus;
    else delete env.DBUS_SESSION_BUS_ADDRESS;
    const log = fs.openSync(this.driverLog, 'a');
    this.driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', log, log], detached: true });
    fs.closeSync(log);
    const base = `http://127.0.0.1:${port}`;
    await waitForDriver(base);
    this.session = await newSession(base, path.join(sourceDir, 'e2e/support/launch.sh'), [programPath]);
    await this.session.setTimeouts({ script: 60_000, implicit: 0 });
    this.pid = Number(await waitFor('the program to report its pid', () => readIfExists(this.pidFile).trim()));
    return this;
  }

  /** Exit status once the program has ended, else null. */
  exitStatus() {
    const text = readIfExists(this.exitFile).trim();
    return text === '' ? null : Number(text);
  }

  async waitForExit(timeoutMs = 30_000) {
    return waitFor('the program to exit', () => {
      const s = this.exitStatus();
      return s === null ? null : { status: s };
    }, { timeoutMs, intervalMs: 100 }).then((r) => r.status);
  }

  /** Closes the window the way the user does (the window manager's close request). */
  closeWindow() {
    execFileSync(closeWindowTool_(), [String(this.pid)], { env: { ...process.env, DISPLAY: this.display } });
  }

  /** How many windows the program has on the display. */
  windowCount() {
    const r = spawnSync(closeWindowTool_(), ['--count', String(this.pid)], {
      env: { ...process.env, DISPLAY: this.display }, encoding: 'utf8' });
    if (r.status !== 0 && r.status !== 1) throw new Error(`close-window --count: ${r.stderr || r.error}`);
    return Number(r.stdout.trim());
  }

  gatewayPids() { return gatewayPids(this.stateDir); }

  // --- page helpers -------------------------------------------------------
  exec(script, ...args) { return this.session.execute(script, ...args); }

  /** Calls a native command through the page's bridge; resolves {ok, value|error}. */
  invoke(command, args = {}) {
    return this.session.executeAsync(`
      const [command, args, done] = arguments;
      window.__MOSSGROVE_SHELL__.invoke(command, args).then(
        (value) => done({ ok: true, value }),
        (error) => done({ ok: false, error: typeof error === 'string' ? error : String(error && error.message || error) }));
    `, command, args);
  }

  /** Text of the first element matching `selector`, or null. */
  text(selector) {
    return this.exec(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null;`, selector);
  }

  /** Keeps the page's console records from now on, for the failure report. */
  captureConsole() {
    return this.exec(`
      if (window.__e2eConsole) return;
      window.__e2eConsole = [];
      for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
        const orig = console[level].bind(console);
        console[level] = (...args) => {
          try { window.__e2eConsole.push(new Date().toISOString() + ' ' + level + ' ' + args.map((a) => {
            if (typeof a === 'string') return a;
            try { return JSON.stringify(a); } catch { return String(a); }
          }).join(' ')); } catch {}
          orig(...args);
        };
      }
    `);
  }

  // --- ending -------------------------------------------------------------
  /** Ends everything of this run that is still alive: program, gateway, driver. */
  async stop() {
    // Ended as a logout ends it: the gateway shuts down by itself and leaves
    // no lock of its session store for the next journey's gateway. Killed
    // mid-write, it could, and the next gateway would refuse the store.
    if (this.pid && isAlive(this.pid)) {
      killQuietly(this.pid, 'SIGTERM');
      await waitFor('the program to end by itself', () => !isAlive(this.pid), { timeoutMs: 15_000 }).catch(() => {});
    }
    if (this.pid && isAlive(this.pid)) killQuietly(this.pid);
    for (const pid of this.gatewayPids()) killQuietly(pid);
    if (this.session) {
      try { await Promise.race([this.session.delete(), limit(5000)]); } catch { /* the program may be gone */ }
      this.session = null;
    }
    if (this.driver && this.driver.exitCode === null && this.driver.signalCode === null) {
      try { process.kill(-this.driver.pid, 'SIGKILL'); } catch { killQuietly(this.driver.pid); }
    }
    sweep(`E2E_APP_OUTPUT=${this.outputFile}`);
    await waitFor('the program and its gateway to be gone',
      () => !(this.pid && isAlive(this.pid)) && this.gatewayPids().length === 0,
      { timeoutMs: 10_000 }).catch(() => {});
  }

  /** Keeps logs, page state and a screenshot of this run in `dest`. */
  async saveArtifacts(dest) {
    fs.mkdirSync(dest, { recursive: true });
    for (const [file, name] of [[this.appLog, 'app.log'], [this.gatewayLog, 'gateway.log'],
      [this.outputFile, 'program-output.log'], [this.driverLog, 'webdriver.log']]) {
      if (fs.existsSync(file)) fs.copyFileSync(file, path.join(dest, name));
    }
    if (this.session && this.pid && isAlive(this.pid)) {
      try {
        const png = await Promise.race([this.session.screenshot(), limit(15_000)]);
        if (png) fs.writeFileSync(path.join(dest, 'screenshot.png'), Buffer.from(png, 'base64'));
      } catch (e) { fs.writeFileSync(path.join(dest, 'screenshot-error.txt'), String(e.message)); }
      try {
        const state = await Promise.race([this.exec(`return {
          url: location.href,
          console: window.__e2eConsole || [],
          html: document.documentElement.outerHTML }`), limit(15_000)]);
        if (state) {
          fs.writeFileSync(path.join(dest, 'page.html'), state.html);
          fs.writeFileSync(path.join(dest, 'page-console.log'), `${state.url}\n${state.console.join('\n')}\n`);
        }
      } catch (e) { fs.writeFileSync(path.join(dest, 'page-error.txt'), String(e.message)); }
    }
  }
}

/** Prints the kept files of a failed journey so that CI's log shows them. */
export function printArtifacts(dest) {
  if (!fs.existsSync(dest)) return;
  for (const name of fs.readdirSync(dest).sort()) {
    const file = path.join(dest, name);
    if (name.endsWith('.png') || name === 'page.html') {
      console.error(`---- ${file} (kept, not printed)`);
      continue;
    }
    let text = readIfExists(file);
    const lines = text.split('\n');
    const max = 300;
    if (lines.length > max) text = `[... ${lines.length - max} earlier lines in ${file}]\n${lines.slice(-max).join('\n')}`;
    console.error(`---- ${name}\n${text}`);
  }
}
