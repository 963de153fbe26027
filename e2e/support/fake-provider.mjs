// A stand-in for an OpenAI-compatible model provider on loopback. It answers
// POST /v1/chat/completions with a reply streamed as server-sent events and
// records every request it receives (one JSON object per line) so that a test
// can see what the gateway sent.
import http from 'node:http';
import fs from 'node:fs';

export const FAKE_MODEL = 'fake-model';

// The reply carries Markdown with a fenced code block so that the page's
// rendering and highlighting can be checked.
export function defaultReply(userText, n) {
  // "[silent]" asks for the model's token for having nothing to say.
  if (userWords(userText).includes('[silent]')) return 'NO_REPLY';
  return [
    `Reply ${n}: **received** "${userWords(userText)}".`,
    '',
    '```js',
    `const answer = ${40 + n};`,
    'console.log(answer);',
    '```',
    '',
    'Done.',
  ].join('\n');
}

// The gateway wraps the user's words in metadata; their own line is the last
// one, after a bracketed time stamp.
export function userWords(text) {
  const lines = String(text).trim().split('\n');
  return lines[lines.length - 1].replace(/^\[[^\]]*\]\s*/, '');
}

function lastUserText(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m?.role !== 'user') continue;
    if (typeof m.content === 'string') return m.content;
    if (Array.isArray(m.content)) {
      return m.content.filter((p) => p?.type === 'text').map((p) => p.text).join('\n');
    }
  }
  return '';
}

// Splits a text into `count` pieces of about the same length.
function pieces(text, count) {
  const out = [];
  const size = Math.max(1, Math.ceil(text.length / count));
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * The default trouble a question asks for by a marker in its words:
 * "[cut-once]" has the first stream of that question cut off halfway (the
 * connection dropped, as a busy provider does) and later ones answered whole;
 * "[stall]" stops sending halfway, as a stalled provider does, until the
 * request is given up or STALL_MS have passed, and then sends the rest;
 * "[status-NNN]" answers with the HTTP status NNN and an error body.
 */
export function troubleByMarker() {
  const cut = new Set();
  return (userText) => {
    const words = userWords(userText);
    const status = /\[status-(\d{3})\]/.exec(words);
    if (status) return { status: Number(status[1]) };
    if (words.includes('[stall]')) return { stall: true };
    if (words.includes('[cut-once]') && !cut.has(words)) {
      cut.add(words);
      return { cut: true };
    }
    return undefined;
  };
}

export const STALL_MS = 60_000;

/** The error text the provider answers a status with, as its body's message. */
export const statusMessage = (status) => `fake provider refuses with status ${status}`;

/**
 * Starts the provider on 127.0.0.1 (port 0 unless given).
 * options: recordFile, firstChunkDelayMs (before the first text), chunkDelayMs
 * (between pieces), chunks (number of pieces), reply(userText, n),
 * trouble(userText, n) (undefined, { status } or { cut: true }; by default
 * `troubleByMarker()`). chunkDelayMs and chunks may also be functions of the
 * user's text.
 * Returns { port, baseUrl, requests, chatRequests(), finished(), cut(), stalled(), abandoned(), close() }.
 */
export async function startFakeProvider(options = {}) {
  const {
    recordFile,
    firstChunkDelayMs = 1500,
    chunkDelayMs = 300,
    chunks = 6,
    reply = defaultReply,
    trouble = troubleByMarker(),
    port = 0,
  } = options;
  const requests = [];
  const sockets = new Set();
  let completions = 0;
  let finished = 0; // streamed replies sent to their end
  let cut = 0; // streams cut off halfway
  let stalled = 0; // streams that stalled halfway
  let abandoned = 0; // stalled streams whose request was given up meanwhile

  const record = (entry) => {
    requests.push(entry);
    if (recordFile) fs.appendFileSync(recordFile, JSON.stringify(entry) + '\n');
  };

  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { raw += d; });
    req.on('end', async () => {
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = raw; }
      const url = req.url.split('?')[0];
      const entry = { at: new Date().toISOString(), method: req.method, url: req.url,
        authorization: req.headers.authorization ?? null, body };
      record(entry);

      if (req.method === 'GET' && url === '/v1/models') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: FAKE_MODEL, object: 'model', owned_by: 'fake' }] }));
        return;
      }
      if (req.method !== 'POST' || url !== '/v1/chat/completions') {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: 'not found', type: 'invalid_request_error' } }));
        return;
      }
      const n = ++completions;
      const userText = lastUserText(body);
      const text = reply(userText, n);
      const problem = trouble(userText, n);
      if (problem?.status) {
        res.writeHead(problem.status, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: statusMessage(problem.status), type: 'fake_error',
          code: String(problem.status) } }));
        return;
      }
      const count = typeof chunks === 'function' ? chunks(userText) : chunks;
      const delayMs = typeof chunkDelayMs === 'function' ? chunkDelayMs(userText) : chunkDelayMs;
      const id = `chatcmpl-fake-${n}`;
      const created = Math.floor(Date.now() / 1000);
      const model = body?.model ?? FAKE_MODEL;
      const chunk = (delta, finish = null) => ({
        id, object: 'chat.completion.chunk', created, model,
        choices: [{ index: 0, delta, finish_reason: finish }],
      });
      if (!body?.stream) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ id, object: 'chat.completion', created, model,
          choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 10, completion_tokens: 20, total_tokens: 30 } }));
        return;
      }
      res.writeHead(200, {
        'content-type': 'text/event-stream; charset=utf-8',
        'cache-control': 'no-cache',
        connection: 'keep-alive',
      });
      const send = (obj) => { if (!res.destroyed) res.write(`data: ${JSON.stringify(obj)}\n\n`); };
      send(chunk({ role: 'assistant', content: '' }));
      await sleep(firstChunkDelayMs);
      const all = pieces(text, count);
      for (const [i, p] of all.entries()) {
        if (problem?.cut && i === Math.ceil(all.length / 2)) {
          // The connection drops mid-reply, without the stream's end.
          cut += 1;
          res.destroy();
          return;
        }
        if (problem?.stall && i === Math.ceil(all.length / 2)) {
          stalled += 1;
          const gone = await new Promise((resolve) => {
            if (res.destroyed || !res.socket || res.socket.destroyed) return resolve(true);
            const timer = setTimeout(() => resolve(false), STALL_MS);
            res.once('close', () => { clearTimeout(timer); resolve(true); });
          });
          if (gone) {
            abandoned += 1;
            return;
          }
        }
        send(chunk({ content: p }));
        await sleep(delayMs);
      }
      send(chunk({}, 'stop'));
      send({ id, object: 'chat.completion.chunk', created, model, choices: [],
        usage: { prompt_tokens: 10, completion_tokens: 20, total_tokens: 30 } });
      if (!res.destroyed) res.end('data: [DONE]\n\n');
      finished += 1;
    });
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const actualPort = server.address().port;
  return {
    port: actualPort,
    baseUrl: `http://127.0.0.1:${actualPort}/v1`,
    requests,
    chatRequests: () => requests.filter((r) => r.method === 'POST' && r.url.startsWith('/v1/chat/completions')),
    finished: () => finished,
    cut: () => cut,
    stalled: () => stalled,
    abandoned: () => abandoned,
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(() => resolve());
    }),
  };
}

// Run alone: node fake-provider.mjs [port] [recordFile]
if (import.meta.url === `file://${process.argv[1]}`) {
  const p = await startFakeProvider({ port: Number(process.argv[2] ?? 0), recordFile: process.argv[3] });
  console.log(`fake provider on ${p.baseUrl}`);
}
