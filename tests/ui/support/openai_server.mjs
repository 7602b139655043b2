// A scripted OpenAI-compatible server on 127.0.0.1 for the front end's tests: it plays the local model
// server (the page fetches "/v1/chat/completions" and "/props" straight) and a remote provider (the
// native relay posts to "{base}/chat/completions", `api_models` reads "{base}/models"), records every
// request, and streams exactly what a test scripts, including what a random model cannot produce on
// demand: `reasoning_content`, "<think>" blocks, UTF-8 characters split across chunks, `timings` with
// drafts, error bodies, an abrupt close, a stream held open until the test lets it go, hostile text.
//
//   const srv = await startScriptedServer({key: 'sk-good', models: ['m-chat', 'm-coder']});
//   srv.reply(streamReply({content: ['Hel', 'lo']}));   // the next chat request's answer
//   ... the page sends ...
//   srv.chats()[0].body                                   // the recorded request body
//   await srv.close();
//
// Requests are answered in arrival order from the queue of scripted replies; an empty queue answers
// `streamReply({content: ['ok']})`. Every response carries open CORS headers, as the real model server
// sends them, so a page of another origin can read it; OPTIONS pre-flights are answered and not recorded.
import http from 'node:http';

// One server-sent event line of a chat-completion chunk whose first choice carries `delta`.
export function deltaEvent(delta, extra = {}) {
  return `data: ${JSON.stringify({ object: 'chat.completion.chunk', choices: [{ index: 0, delta }], ...extra })}\n\n`;
}

// The steps of one streamed answer: reasoning pieces, then content pieces, then tool-call deltas
// (`toolCalls`: elements as the stream carries them), an optional final chunk with `timings`, and
// "[DONE]". `pause` (ms) is waited before every piece, so the reader gets them as separate chunks.
export function streamReply({ reasoning = [], content = [], toolCalls = [], timings = null, done = true, pause = 0 } = {}) {
  const steps = [];
  const push = (data) => {
    if (pause) steps.push({ pause });
    steps.push({ data });
  };
  for (const r of reasoning) push(deltaEvent({ reasoning_content: r }));
  for (const c of content) push(deltaEvent({ content: c }));
  for (const t of toolCalls) push(deltaEvent({ tool_calls: [t] }));
  if (timings) push(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }], timings })}\n\n`);
  if (done) push('data: [DONE]\n\n');
  return { status: 200, steps };
}

// An error reply: `status` with a JSON body (objects are serialised) or a plain text.
export function errorReply(status, body) {
  return { status, body: typeof body === 'string' ? body : JSON.stringify(body) };
}

// The UTF-8 bytes of `text` cut into pieces at the given byte offsets (a cut may fall inside a
// character), as {data: Buffer} steps with `pause` ms before each.
export function splitBytes(text, offsets, pause = 5) {
  const bytes = Buffer.from(text, 'utf8');
  const steps = [];
  let at = 0;
  for (const end of [...offsets, bytes.length]) {
    steps.push({ pause }, { data: bytes.subarray(at, end) });
    at = end;
  }
  return steps;
}

// Starts the server. Options:
//   key     the API key required as "Authorization: Bearer {key}" on every request but "/health"
//           (none: no key checked); a wrong one answers 401 with an OpenAI-style error body
//   models  names "/models" lists (as `data` entries with `id`)
//   props   the object "/props" answers (default: a server without vision)
//   unscripted  model names whose chat requests always get the default answer and leave the queue
//           alone (for a request that may or may not arrive, such as one aborted at once)
// Steps of a scripted reply (`status` 200 with `steps`, or `status` and `body`; an optional `tag` is
// copied to the request's record, to find the request that got this reply):
//   {data: string | Buffer}  written as it is            {pause: ms}   waited
//   {hold: name}             waits until release(name) or the client goes away
//   {close: true}            the connection is destroyed at once (no end of the chunked body)
export async function startScriptedServer({ key = null, models = [], props = null, unscripted = [] } = {}) {
  const queue = [];
  const requests = [];
  const gates = new Map();
  const sockets = new Set();

  const gate = (name) => {
    if (!gates.has(name)) {
      let open;
      const p = new Promise((r) => { open = r; });
      gates.set(name, { p, open });
    }
    return gates.get(name);
  };

  const cors = {
    'access-control-allow-origin': '*',
    'access-control-allow-headers': '*, authorization, content-type',
    'access-control-allow-methods': 'GET, POST, OPTIONS',
    'access-control-allow-private-network': 'true',
  };

  const json = (res, status, value) => {
    res.writeHead(status, { ...cors, 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  };

  async function play(req, res, record, reply) {
    if (!reply.steps) {
      res.writeHead(reply.status, { ...cors, 'content-type': 'application/json' });
      res.end(reply.body ?? '');
      return;
    }
    res.writeHead(reply.status ?? 200, { ...cors, 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.flushHeaders();
    for (const step of reply.steps) {
      if (record.closed) return;
      if (step.pause) await new Promise((r) => setTimeout(r, step.pause));
      else if (step.hold) await Promise.race([gate(step.hold).p, record.gone]);
      else if (step.close) {
        res.socket.destroy();
        return;
      } else if (step.data !== undefined) res.write(step.data);
    }
    if (!record.closed) res.end();
  }

  const server = http.createServer((req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = text;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        // Kept as text.
      }
      const path = new URL(req.url, 'http://127.0.0.1').pathname;
      let goneNow;
      const record = { method: req.method, path, headers: req.headers, body, closed: false };
      record.gone = new Promise((r) => { goneNow = r; });
      res.on('close', () => {
        record.closed = !res.writableFinished;
        goneNow();
      });
      if (path !== '/health') requests.push(record);

      if (path === '/health') return json(res, 200, { status: 'ok' });
      if (key !== null && req.headers.authorization !== `Bearer ${key}`) {
        return json(res, 401, { error: { message: 'Incorrect API key provided', type: 'invalid_request_error', code: 'invalid_api_key' } });
      }
      if (path.endsWith('/models') && req.method === 'GET') {
        return json(res, 200, { object: 'list', data: models.map((id) => ({ id, object: 'model', owned_by: 'test' })) });
      }
      if (path === '/props') return json(res, 200, props ?? { modalities: { vision: false } });
      if (path.endsWith('/chat/completions') && req.method === 'POST') {
        const scripted = queue.length && !(body && unscripted.includes(body.model));
        const reply = scripted ? queue.shift() : streamReply({ content: ['ok'] });
        record.tag = reply.tag ?? null;
        play(req, res, record, reply).catch(() => res.destroy());
        return;
      }
      return json(res, 404, { error: { message: `no route ${req.method} ${path}` } });
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    port,
    url: `http://127.0.0.1:${port}`,
    // Every recorded request (the "/health" polls excepted), oldest first.
    requests,
    // The recorded chat-completion requests.
    chats: () => requests.filter((r) => r.path.endsWith('/chat/completions')),
    // Queues the answers of the next chat requests, in order.
    reply(...replies) {
      queue.push(...replies);
    },
    // Lets the streams held at `hold: name` go on.
    release(name) {
      gate(name).open();
    },
    // Resolves when a chat request has arrived and is waiting at `hold: name` or has ended.
    async waitChats(n, ms = 5000) {
      const end = Date.now() + ms;
      while (this.chats().length < n) {
        if (Date.now() > end) throw new Error(`only ${this.chats().length} of ${n} chat requests arrived`);
        await new Promise((r) => setTimeout(r, 10));
      }
      return this.chats()[n - 1];
    },
    async close() {
      for (const g of gates.values()) g.open();
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Texts a model can be made to write that must never become live markup in the page. `hook` is a
// script expression the test watches (it must never run).
export function hostileTexts(hook) {
  return [
    `<script>${hook}</script>`,
    `<img src=x onerror="${hook}">`,
    `<svg onload="${hook}"><circle r="1"/></svg>`,
    `[click me](javascript:${hook})`,
    `[quote](https://example.com/"onmouseover="${hook})`,
    `[x](https://a.test/" onclick="${hook}" x=")`,
    `\`<img src=x onerror="${hook}">\``,
    `| a | b |\n|---|---|\n| <img src=x onerror="${hook}"> | <script>${hook}</script> |`,
    `# <img src=x onerror="${hook}">`,
    `> <iframe srcdoc="<script>${hook}</script>"></iframe>`,
    `- <a href="javascript:${hook}">list</a>`,
    `**<svg/onload=${hook}>**`,
    `\`\`\`html\n<script>${hook}</script><img src=x onerror="${hook}">\n\`\`\``,
    `<style>@import url(javascript:${hook})</style><math><mi xlink:href="javascript:${hook}">m</mi></math>`,
  ];
}
