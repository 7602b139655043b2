// A home for the test host with the real engine and a tiny model (quillark-test-chat-home,
// QUILLARK_CHAT_HOME), for the page tests that chat with the real llama-server. `chatHome(root)`
// writes it under `root` and answers {skip, model, port}: `skip` is the reason the tests cannot run
// (no test host, no chat home program, no engine), which fails the run under CI=true.
import net from 'node:net';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { testhost } from './page.mjs';

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port: n } = s.address();
      s.close(() => resolve(n));
    });
  });
}

export async function chatHome(root) {
  const program = process.env.QUILLARK_CHAT_HOME;
  if (!testhost) return { skip: 'QUILLARK_TESTHOST is not set' };
  if (!program) return { skip: 'QUILLARK_CHAT_HOME is not set' };
  const port = await freePort();
  const made = spawnSync(program, [root, String(port)], { encoding: 'utf8' });
  const line = JSON.parse(made.stdout.trim() || '{}');
  if (line.missing || !line.model) {
    if (process.env.CI === 'true') throw new Error(line.missing || made.stderr);
    return { skip: line.missing || 'no chat home' };
  }
  return { skip: false, model: line.model, port };
}

// The test host's environment for that home.
export function homeEnv(root) {
  return {
    HOME: path.join(root, 'home'), XDG_DATA_HOME: path.join(root, 'data'), XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
  };
}

// Run in the page (`page.evaluate(recordRequests)`): every request body the page sends to the model goes
// to `window.bodies`, and the server's figures of each request (`timings`, as the last event line that
// has them gives them) to `window.timings`.
export function recordRequests() {
  window.bodies = [];
  window.timings = [];
  const fetchOrig = llmFetch;
  llmFetch = async (body, signal) => {
    window.bodies.push(JSON.parse(JSON.stringify(body)));
    const res = await fetchOrig(body, signal);
    const seen = { timings: null };
    window.timings.push(seen);
    res.clone().text().then((text) => {
      for (const line of text.split('\n')) {
        if (!line.startsWith('data:') || !line.includes('"timings"')) continue;
        const data = JSON.parse(line.slice(5));
        if (data.timings) seen.timings = data.timings;
      }
    });
    return res;
  };
}
