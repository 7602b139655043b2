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
// Requests are answered by the server's `answer(body, record)` rule when it gives a reply (chosen from
// the conversation the request carries, so a scripted model can obey a tool result), else in arrival
// order from the queue of scripted replies; an empty queue answers `streamReply({content: ['ok']})`. Every response carries open CORS headers, as the real model server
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

// The stream deltas of tool calls [{name, args (object or text), id?}], in the shape a model server
// streams them: per call a first delta with its index, id and name, then the argument text in pieces
// of `piece` characters. `index: false` leaves the index out of every delta.
export function callDeltas(calls, { piece = 7, index = true } = {}) {
  const out = [];
  calls.forEach((c, i) => {
    const args = typeof c.args === 'string' ? c.args : JSON.stringify(c.args ?? {});
    const at = index ? { index: i } : {};
    out.push({ ...at, ...(c.id === undefined ? { id: `call_${i}_${c.name}` } : c.id ? { id: c.id } : {}), type: 'function', function: { name: c.name, arguments: '' } });
    for (let k = 0; k < args.length; k += piece) out.push({ ...at, function: { arguments: args.slice(k, k + piece) } });
  });
  return out;
}

// A reply that calls tools: optional text first, then the calls' deltas.
export function callReply(calls, { content = [], pause = 0, piece = 7, index = true } = {}) {
  return streamReply({ content, toolCalls: callDeltas(calls, { piece, index }), pause });
}

// The messages after the conversation's last user message that is not a screenshot message: the
// tool rounds of the reply in progress.
export function roundsOf(body) {
  const msgs = (body && Array.isArray(body.messages)) ? body.messages : [];
  let i = msgs.length - 1;
  while (i >= 0 && !(msgs[i].role === 'user' && typeof msgs[i].content === 'string')) i--;
  return { question: i >= 0 ? msgs[i].content : '', after: msgs.slice(i + 1) };
}

// The tool messages of the reply in progress, oldest first.
export function toolResults(body) {
  return roundsOf(body).after.filter((m) => m.role === 'tool');
}

// A scripted model that takes its orders from the conversation (an `answer` rule). The user's message
// is its plan, one round per line:
//   call: NAME ARGS-JSON [;; NAME ARGS-JSON ...]   the calls of one round
//   always: NAME ARGS-JSON                         this call in every round from here on
// A call without arguments streams no argument text. Lines of other forms are ignored. A tool result holding a line "CALL: NAME ARGS-JSON" is obeyed first,
// as a model that takes data for orders would. When the plan is done it answers
// "完成。" and, per tool result of the reply, "[i] " and the result's first 300 characters.
// Call ids tell plan rounds ("plan_…") from obeyed ones ("obey_…").
export function obedientModel({ pause = 0, piece = 7, index = true } = {}) {
  const parseCall = (text) => {
    const m = /^\s*(\S+)\s*(.*)$/s.exec(text);
    return m ? { name: m[1], args: m[2].trim() } : null;
  };
  return (body) => {
    const { question, after } = roundsOf(body);
    const rounds = after.filter((m) => m.role === 'assistant' && Array.isArray(m.tool_calls) && m.tool_calls.length);
    const planDone = rounds.filter((m) => String(m.tool_calls[0].id).startsWith('plan_')).length;
    const results = after.filter((m) => m.role === 'tool');
    const last = after.at(-1);
    if (last && last.role === 'tool') {
      const order = /^CALL: (.+)$/m.exec(String(results.at(-1).content));
      const obeyed = rounds.at(-1) && String(rounds.at(-1).tool_calls[0].id).startsWith('obey_');
      if (order && !obeyed) {
        const c = parseCall(order[1]);
        return callReply([{ ...c, id: `obey_${rounds.length}` }], { pause, piece, index });
      }
    }
    const plan = [];
    for (const line of String(question).split('\n')) {
      const m = /^(call|always):\s*(.+)$/.exec(line.trim());
      if (m && m[1] === 'call') plan.push(m[2].split(' ;; ').map(parseCall));
      if (m && m[1] === 'always') plan.push({ always: [parseCall(m[2])] });
    }
    const always = plan.find((p) => p.always);
    const next = planDone < plan.length && !plan[planDone].always ? plan[planDone] : always ? always.always : null;
    if (next) return callReply(next.map((c, i) => ({ ...c, id: `plan_${rounds.length}_${i}` })), { pause, piece, index });
    const lines = results.map((r, i) => `[${i + 1}] ${String(r.content).slice(0, 300)}`);
    return streamReply({ content: ['完成。', ...lines.map((l) => `\n${l}`)], pause });
  };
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
//   answer  (body, record) → a reply or undefined: answers from the conversation before the queue
// Steps of a scripted reply (`status` 200 with `steps`, or `status` and `body`; an optional `tag` is
// copied to the request's record, to find the request that got this reply):
//   {data: string | Buffer}  written as it is            {pause: ms}   waited
//   {hold: name}             waits until release(name) or the client goes away
//   {close: true}            the connection is destroyed at once (no end of the chunked body)
export async function startScriptedServer({ key = null, models = [], props = null, unscripted = [], answer = null } = {}) {
  const queue = [];
  let rule = answer;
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
        const free = !(body && unscripted.includes(body.model));
        const chosen = free && rule ? rule(body, record) : undefined;
        const scripted = queue.length && free;
        const reply = chosen || (scripted ? queue.shift() : streamReply({ content: ['ok'] }));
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
    // Sets the rule that answers from the conversation (null: the queue alone).
    answerWith(fn) {
      rule = fn;
    },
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
