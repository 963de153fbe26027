// Performance and memory figures of the whole program (not a test): medians
// over several runs, each with a fresh HOME, against the fake provider.
//   e2e/figures.sh [runs] [build-dir]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  AppRun, processStartUptimeMs, startSessionBus, startXvfb, suiteMarker, sweep, uptimeMs, waitFor,
} from './support/harness.mjs';
import { startFakeProvider, FAKE_MODEL } from './support/fake-provider.mjs';
import { Keys } from './support/webdriver.mjs';
import { descendants, rssKiB } from './support/processes.mjs';

const RUNS = Number(process.argv[2] || 5);
const PROVIDER = { firstChunkDelayMs: 0, chunkDelayMs: 50, chunks: 6 };

const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  if (!s.length) return NaN;
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function oneRun(xvfb, bus, provider, index) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mossgrove-figures-home-'));
  const run = new AppRun({ name: `figures-${index}`, home, display: xvfb.display, bus: bus.address });
  const figures = {};
  try {
    await run.start();
    const wallAtBoot = Date.now() - uptimeMs();
    const programStart = wallAtBoot + processStartUptimeMs(run.pid);
    const paint = await waitFor('the first paint', () => run.exec(`
      if (document.readyState !== 'complete') return null;
      const p = performance.getEntriesByType('paint');
      const e = p.find((x) => x.name === 'first-contentful-paint') || p.find((x) => x.name === 'first-paint');
      return e ? { at: performance.timeOrigin + e.startTime, name: e.name } : null;`), { timeoutMs: 60_000 });
    figures['launch → first paint (ms)'] = paint.at - programStart;
    await waitFor('the setup wizard', () => run.exec('return !!document.querySelector(".setup-wizard")'));

    const saved = await run.invoke('save_provider_config', { config: {
      provider_type: 'custom', api_key: 'sk-figures', model: FAKE_MODEL, base_url: provider.baseUrl, api_type: 'openai-compatible' } });
    if (!saved.ok) throw new Error(`save_provider_config: ${saved.error}`);
    const t0 = await run.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const t0 = Date.now();
      window.__MOSSGROVE_SHELL__.invoke('complete_setup', {}).then(() => done(t0), (e) => done(-1));`);
    if (t0 < 0) throw new Error('complete_setup failed');
    // The wizard was bypassed: the page shows the chat view once it loads again.
    await run.exec('location.reload()');
    await waitFor('the chat view', () => run.exec(
      'return document.readyState === "complete" && !!document.querySelector(".status-bar")'), { timeoutMs: 60_000, intervalMs: 20 });
    await run.exec(`
      const bar = document.querySelector('.status-bar');
      const look = () => { if (!window.__connectedAt && bar.textContent === '已连接') window.__connectedAt = Date.now(); };
      new MutationObserver(look).observe(bar, { subtree: true, childList: true, characterData: true });
      look();`);
    const connectedAt = await waitFor('已连接', () => run.exec('return window.__connectedAt || null'), { timeoutMs: 120_000, intervalMs: 50 });
    figures['complete_setup → 已连接 (ms)'] = connectedAt - t0;

    await run.exec(`
      const list = document.querySelector('.message-list');
      const input = document.querySelector('.message-input-field');
      const f = window.__figures = {};
      let stream = null;
      input.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !f.sent) f.sent = Date.now(); }, true);
      const look = () => {
        const all = [...list.querySelectorAll('.message-assistant')];
        if (!stream) {
          stream = all.find((b) => b.querySelector('.typing-indicator:not(.typing-indicator--after)')) || null;
        }
        if (stream && !f.first && !stream.querySelector('.typing-indicator:not(.typing-indicator--after)') &&
          stream.textContent.length > 0) f.first = Date.now();
        if (stream && !stream.isConnected && !f.final && all.length > 0) f.final = Date.now();
      };
      new MutationObserver(look).observe(list, { subtree: true, childList: true, characterData: true });`);
    const input = await run.session.find('.message-input-field');
    await input.type('How fast is this?' + Keys.ENTER);
    const f = await waitFor('the final reply', () => run.exec('return window.__figures.final ? window.__figures : null'), { timeoutMs: 60_000, intervalMs: 50 });
    figures['message → first streamed character (ms)'] = f.first - f.sent;
    figures['message → final message (ms)'] = f.final - f.sent;

    const tree = descendants(run.pid);
    const gateway = run.gatewayPids();
    figures['RSS program (MiB)'] = rssKiB(run.pid) / 1024;
    figures['RSS web process (MiB)'] = tree.filter((p) => p.name.startsWith('WebKitWebProces')).reduce((a, p) => a + rssKiB(p.pid), 0) / 1024;
    figures['RSS network process (MiB)'] = tree.filter((p) => p.name.startsWith('WebKitNetworkPr')).reduce((a, p) => a + rssKiB(p.pid), 0) / 1024;
    figures['RSS gateway (MiB)'] = gateway.reduce((a, p) => a + rssKiB(p), 0) / 1024;

    run.closeWindow();
    await run.waitForExit(30_000);
  } finally {
    await run.stop();
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(run.dir, { recursive: true, force: true });
  }
  return figures;
}

const xvfb = await startXvfb();
const bus = await startSessionBus();
const provider = await startFakeProvider(PROVIDER);
const all = [];
try {
  for (let i = 1; i <= RUNS; i++) {
    const f = await oneRun(xvfb, bus, provider, i);
    console.log(`run ${i}: ${Object.entries(f).map(([k, v]) => `${k} ${v.toFixed(0)}`).join('; ')}`);
    all.push(f);
  }
} finally {
  await provider.close();
  bus.stop();
  sweep(suiteMarker);
  await xvfb.stop();
}
console.log(`\nMedians over ${all.length} runs (${os.cpus().length} CPUs, load average ${os.loadavg()[0].toFixed(1)}; fake provider: first chunk after ${PROVIDER.firstChunkDelayMs} ms, ` +
  `${PROVIDER.chunks} chunks ${PROVIDER.chunkDelayMs} ms apart):`);
for (const key of Object.keys(all[0] ?? {})) {
  const xs = all.map((f) => f[key]);
  console.log(`  ${key.padEnd(42)} ${median(xs).toFixed(key.startsWith('RSS') ? 1 : 0).padStart(8)}` +
    `   (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)})`);
}
