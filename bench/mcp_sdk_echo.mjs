// The peer of bench/mcp_bench: the MCP SDK's own Client calling "echo" on the same server with the
// same load. Prints one JSON line: {"p50_ms", "p99_ms", "calls"}.
//
//   node mcp_sdk_echo.mjs <sdk dir> stdio <server script> <calls> <in flight>
//   node mcp_sdk_echo.mjs <sdk dir> http <url> <calls> <in flight>
const [sdk, transport, target, callsText, inflightText] = process.argv.slice(2);
const { Client } = await import(`${sdk}/dist/esm/client/index.js`);
const client = new Client({ name: "bench", version: "1" });
let t;
if (transport === "stdio") {
  const { StdioClientTransport } = await import(`${sdk}/dist/esm/client/stdio.js`);
  t = new StdioClientTransport({ command: "node", args: [target, "stdio"], stderr: "ignore" });
} else {
  const { StreamableHTTPClientTransport } = await import(`${sdk}/dist/esm/client/streamableHttp.js`);
  t = new StreamableHTTPClientTransport(new URL(target));
}
await client.connect(t);
const calls = Number(callsText);
const inflight = Number(inflightText);
const times = [];
let next = 0;
async function worker() {
  while (next < calls) {
    next++;
    const start = process.hrtime.bigint();
    await client.callTool({ name: "echo", arguments: { message: "ping 你好" } });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
}
await Promise.all(Array.from({ length: inflight }, worker));
times.sort((a, b) => a - b);
const pick = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
process.stdout.write(JSON.stringify({ p50_ms: pick(0.5), p99_ms: pick(0.99), calls: times.length }) + "\n");
await client.close();
process.exit(0);
