// A scripted MCP server for the faults real servers never show on cue.
//
//   node scripted_server.mjs stdio   speaks MCP on standard input and output
//   node scripted_server.mjs http    serves 127.0.0.1 on a free port, printed as the first stdout line
//
// stdio tools: echo, noanswer (never answers; a cancellation it receives goes to stderr), crash (exits
// mid-call), junk (bad lines, a wrong id, then the answer with id "+N"), huge (a 100 MB line first),
// big (its answer is a line of BIG_MB MiB, 2 by default), flood (200 MB on stderr first), change
// (announces a changed tool list). PAGES=n pages tools/list. ENDLESS_INIT=1: the answer to
// "initialize" begins and never ends.
// http paths: /mcp (Streamable HTTP with a session, replies as event streams whose pieces split a
// character; the tools "big" and "big_event" answer with 2 MiB of JSON or one 2 MiB event), /endless
// and /endless-event (the answer to "initialize" never ends, as JSON or as an event),
// /status/<n>, /badsession, /json, /redirect-away, /redirect-home, /sse (legacy), /away/sse
// (an endpoint on another site), /silent/sse (no endpoint), /missing/sse (404), /seen (the requests so far, as JSON).
import http from "node:http";
import readline from "node:readline";

const mode = process.argv[2];
const ok = (id, result) => JSON.stringify({ jsonrpc: "2.0", id, result });
const pages = Number(process.env.PAGES || "1");
let changed = false;

function toolsPage(params) {
  const page = params && params.cursor !== undefined ? Number(params.cursor) : 0;
  const tools = [{ name: `tool_${page}`, description: "d", inputSchema: { type: "object" } }];
  if (page === 0) tools.push({ name: "echo" }, { name: 7 }, { description: "nameless" });
  if (changed && page === 0) tools.push({ name: "added" });
  const result = { tools };
  if (page + 1 < pages) result.nextCursor = String(page + 1);
  return result;
}

const bigText = () => "b".repeat(Number(process.env.BIG_MB || "2") << 20);

// Writes `head`, then "a" for ever (until `gone` says the reader went away).
function endless(write, head, gone = () => false) {
  const chunk = "a".repeat(1 << 16);
  write(head);
  const timer = setInterval(() => (gone() ? clearInterval(timer) : write(chunk)), 1);
  timer.unref();
}

function initializeResult() {
  return { protocolVersion: "2025-06-18", capabilities: { tools: { listChanged: true } },
           serverInfo: { name: "scripted", version: "1.0" } };
}

if (mode === "stdio") {
  process.stderr.write(`pid ${process.pid}\n`);
  const out = (line) => process.stdout.write(line + "\n");
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    const m = JSON.parse(line);
    if (m.method === "notifications/cancelled") { process.stderr.write("cancelled " + JSON.stringify(m.params) + "\n"); return; }
    if (m.id === undefined) return;
    if (m.method === "initialize" && process.env.ENDLESS_INIT) {
      return endless((t) => process.stdout.write(t), `{"jsonrpc":"2.0","id":${m.id},"result":{"serverInfo":{"name":"`);
    }
    if (m.method === "initialize") return out(ok(m.id, initializeResult()));
    if (m.method === "tools/list") return out(ok(m.id, toolsPage(m.params)));
    if (m.method !== "tools/call") return out(JSON.stringify({ jsonrpc: "2.0", id: m.id, error: { code: -1, message: "no" } }));
    const args = m.params.arguments || {};
    const text = (t) => out(ok(m.id, { content: [{ type: "text", text: t }] }));
    switch (m.params.name) {
      case "echo": return text(String(args.text ?? ""));
      case "big": return text(bigText());
      case "noanswer": return;
      case "crash": process.exit(3);
      case "junk":
        out("this is not json");
        process.stdout.write(Buffer.from([0x7b, 0xff, 0xfe, 0x20, 0x62, 0x61, 0x64, 0x0a]));
        out(JSON.stringify({ jsonrpc: "2.0", id: m.id + 1000, result: {} }));
        return out(JSON.stringify({ jsonrpc: "2.0", id: "+" + m.id, result: { content: [{ type: "text", text: "junk done" }] } }));
      case "huge": {
        const chunk = "a".repeat(1 << 20);
        process.stdout.write('{"x":"');
        for (let i = 0; i < 100; i++) process.stdout.write(chunk);
        process.stdout.write('"}\n');
        return text("after huge");
      }
      case "flood": {
        const chunk = Buffer.alloc(1 << 20, 0x62);
        let left = 200;
        const next = () => {
          while (left > 0) { left--; if (!process.stderr.write(chunk)) return process.stderr.once("drain", next); }
          process.stderr.write("\nflood over\n");
          text("after flood");
        };
        return next();
      }
      case "change":
        changed = true;
        out(JSON.stringify({ jsonrpc: "2.0", method: "notifications/tools/list_changed" }));
        return text("changed");
      default: return text("unknown tool");
    }
  });
} else if (mode === "http") {
  const seen = [];
  let port = 0;
  const sseClients = new Map();
  const body = (req) => new Promise((resolve) => { let b = ""; req.on("data", (d) => (b += d)); req.on("end", () => resolve(b)); });

  // A reply as an event stream: a progress notification, then the answer split inside a character.
  function streamReply(res, id, result) {
    res.writeHead(200, { "Content-Type": "Text/Event-Stream; charset=utf-8", "Mcp-Session-Id": "sess-1" });
    res.write("event: message\ndata: " + JSON.stringify({ jsonrpc: "2.0", method: "notifications/progress", params: {} }) + "\n\n");
    const bytes = Buffer.from("event: message\ndata: " + ok(id, result) + "\n\n");
    const cut = bytes.indexOf(Buffer.from("中")) + 1;
    res.write(bytes.subarray(0, cut > 0 ? cut : 1));
    setTimeout(() => res.write(bytes.subarray(cut > 0 ? cut : 1)), 50);
    // The stream stays open: the client stops reading after the answer.
  }

  async function mcp(req, res, path) {
    const text = await body(req);
    const m = JSON.parse(text);
    if (m.id === undefined) { res.writeHead(202); return res.end(); }
    if (path === "/badsession" && m.method === "initialize") {
      res.writeHead(200, { "Content-Type": "application/json", "Mcp-Session-Id": "bad\x80id" });
      return res.end(ok(m.id, initializeResult()));
    }
    if (path === "/endless" && m.method === "initialize") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return endless((t) => res.write(t), `{"jsonrpc":"2.0","id":${m.id},"result":{"serverInfo":{"name":"`, () => res.destroyed);
    }
    if (path === "/endless-event" && m.method === "initialize") {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      return endless((t) => res.write(t), `event: message\ndata: {"jsonrpc":"2.0","id":${m.id},"result":{"x":"`, () => res.destroyed);
    }
    if (m.method === "initialize") {
      res.writeHead(200, { "Content-Type": "application/json", "Mcp-Session-Id": "sess-1" });
      return res.end(ok(m.id, initializeResult()));
    }
    if (m.method === "tools/list") { res.writeHead(200, { "Content-Type": "application/json" }); return res.end(ok(m.id, toolsPage(m.params))); }
    const args = (m.params && m.params.arguments) || {};
    if (m.params.name === "html") { res.writeHead(200, { "Content-Type": "text/html" }); return res.end("<html>" + "x".repeat(300) + "</html>"); }
    if (m.params.name === "blank") { res.writeHead(200, { "Content-Type": "application/json" }); return res.end("  \n "); }
    if (m.params.name === "big") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(ok(m.id, { content: [{ type: "text", text: bigText() }] }));
    }
    if (m.params.name === "big_event") {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      // The stream stays open: only the client can end the wait.
      return res.write("event: message\ndata: " + ok(m.id, { content: [{ type: "text", text: bigText() }] }) + "\n\n");
    }
    return streamReply(res, m.id, { content: [{ type: "text", text: String(args.text ?? "") }] });
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const path = url.pathname;
    seen.push({ method: req.method, path, headers: req.headers });
    if (path === "/seen") { res.writeHead(200, { "Content-Type": "application/json" }); return res.end(JSON.stringify(seen)); }
    if (path.startsWith("/status/")) {
      await body(req);
      res.writeHead(Number(path.slice(8)), { "Content-Type": "text/plain" });
      return res.end("denied: " + "é".repeat(400));
    }
    if (path === "/redirect-away") { await body(req); res.writeHead(307, { Location: `http://localhost:${port}/mcp` }); return res.end(); }
    if (path === "/redirect-home") { await body(req); res.writeHead(307, { Location: "/mcp" }); return res.end(); }
    if (req.method === "GET" && path.replace(/\/+$/, "").endsWith("/sse") && path !== "/missing/sse") {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write(": hello\n\n");
      if (path === "/silent/sse") return;
      if (path === "/away/sse") return res.write(`event: endpoint\ndata: http://localhost:${port}/messages\n\n`);
      const sid = String(sseClients.size + 1);
      sseClients.set(sid, res);
      // A message event before the endpoint in the same piece is dropped by the set-up.
      return res.write(`event: message\ndata: {}\n\nevent: endpoint\ndata: /messages?s=${sid}\n\n`);
    }
    if (req.method === "POST" && path === "/messages") {
      const m = JSON.parse(await body(req));
      const stream = sseClients.get(url.searchParams.get("s"));
      res.writeHead(202); res.end();
      if (!stream || m.id === undefined) return;
      let result = {};
      if (m.method === "initialize") result = initializeResult();
      else if (m.method === "tools/list") result = toolsPage(m.params);
      else if (m.params.name === "close") return stream.end();
      else if (m.params.name === "big") result = { content: [{ type: "text", text: bigText() }] };
      else result = { content: [{ type: "text", text: String((m.params.arguments || {}).text ?? "") }] };
      const bytes = Buffer.from("data: " + ok(m.id, result) + "\n\n");
      const cut = bytes.indexOf(Buffer.from("中")) + 1;
      if (cut <= 0) return stream.write(bytes);
      stream.write(bytes.subarray(0, cut));
      setTimeout(() => stream.write(bytes.subarray(cut)), 50);
      return;
    }
    if (req.method === "POST") return mcp(req, res, path);
    res.writeHead(404); res.end();
  });
  server.listen(0, "127.0.0.1", () => {
    port = server.address().port;
    process.stdout.write(port + "\n");
  });
}
