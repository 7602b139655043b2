// What the run-page tests in Chromium set up around the page host: a data folder prepared as the
// program keeps it (settings, engine record, models), models written by quillark-write-model, a
// GitHub-shaped release server on 127.0.0.1 serving the real llama-server as a Linux release archive,
// the stand-in engine, the processes of the model server, and spies on the page's command calls and
// toasts.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import crypto from 'node:crypto';
import { spawnSync } from 'node:child_process';

export const ENGINE = process.env.QUILLARK_LLAMA_SERVER;
export const VOCAB = process.env.QUILLARK_VOCAB_GGUF;
export const WRITE_MODEL = process.env.QUILLARK_WRITE_MODEL;
export const FAKE_ENGINE = process.env.QUILLARK_FAKE_ENGINE;

// Why the real-engine tests cannot run here, or null.
export function missingPeers() {
  if (!ENGINE || !fs.existsSync(ENGINE)) return 'no real engine (QUILLARK_LLAMA_SERVER, scripts/test-engine)';
  if (!VOCAB || !fs.existsSync(VOCAB)) return 'no vocabulary (QUILLARK_VOCAB_GGUF)';
  if (!WRITE_MODEL || !FAKE_ENGINE) return 'QUILLARK_WRITE_MODEL and QUILLARK_FAKE_ENGINE are not set';
  return null;
}

// A port for this process's servers, apart from other suites running at the same time.
let nextPort = 23000 + (process.pid % 1500) * 4;
export function freePort() {
  nextPort += 1;
  return nextPort;
}

// A model file: [layers, width, ffn, context] and the model name of its metadata.
export function writeModel(file, shape = [2, 64, 128, 16384], name = 'tiny-llama') {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const r = spawnSync(WRITE_MODEL, [file, VOCAB, ...shape.map(String), name], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`quillark-write-model: ${r.stderr}`);
  return file;
}

// A fake hub of quillark-fakepeers (`peers.start()`) holding one repository with a tiny model the real
// engine loads, found by any search (the hit's likes as given), sent at a third of its size a second
// so that a download shows its progress. Answers the hub and the model's size.
export const TINY_REPO = 'tester/TinyChat-GGUF';
export const TINY_FILE = 'tinychat-Q4_K_M.gguf';
export async function tinyChatHub(peers, likes) {
  const hub = await peers.start();
  const size = await peers.op('file', { hub: hub.hub, repo: TINY_REPO, path: TINY_FILE, vocab: VOCAB });
  await peers.op('repo', { hub: hub.hub, repo: TINY_REPO, siblings: [{ rfilename: TINY_FILE, size }] });
  await peers.op('search', { hub: hub.hub, hits: [{ id: TINY_REPO, downloads: 321, likes }] });
  await peers.op('pace', { hub: hub.hub, bytes_per_second: Math.ceil(size / 3) });
  return { hub, size };
}

// A home for one test host: HOME and XDG folders under one root, the data folder with `settings.json`
// (the given fields; the rest take their defaults) and, with `engine`, the engine record.
export function makeHome({ settings = {}, engine = null } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-run-'));
  const data = path.join(root, 'data', 'Quillark');
  const models = path.join(root, 'models');
  fs.mkdirSync(path.join(data, 'engines'), { recursive: true });
  fs.mkdirSync(models, { recursive: true });
  for (const d of ['home', 'config', 'cache']) fs.mkdirSync(path.join(root, d), { recursive: true });
  const all = { models_dir: models, port: freePort(), accel_lines: [], ...settings };
  fs.writeFileSync(path.join(data, 'settings.json'), JSON.stringify(all, null, 2));
  if (engine) setEngine(data, engine);
  const env = {
    HOME: path.join(root, 'home'), XDG_DATA_HOME: path.join(root, 'data'), XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
  };
  return { root, data, models, port: all.port, env, remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}

export function setEngine(data, { tag = 'b1', variant = 'cpu', server_path }) {
  fs.writeFileSync(path.join(data, 'engines', 'engine.json'), JSON.stringify({ tag, variant, server_path }, null, 2));
}

// The stand-in engine in its own engine folder, behaving as `config` says (tests/server/fake_engine.cpp).
export const FAKE_HELP = '--port N\n-m FNAME\n--mmproj FILE\n--host H\n-ngl N\n-c N\n-np N\n-fa MODE\n--jinja\n-t N\n-b N\n' +
  '-ub N\n--load-mode MODE\n-ctk T\n--cache-type-k T\n--cache-type-v T\n';
export function fakeEngine(data, config, variant) {
  const dir = path.join(data, 'engines', `fake-${variant}`);
  fs.mkdirSync(dir, { recursive: true });
  fs.symlinkSync(FAKE_ENGINE, path.join(dir, 'llama-server'));
  fs.writeFileSync(path.join(dir, 'fake.json'), JSON.stringify({ help: FAKE_HELP, ...config }));
  setEngine(data, { tag: 'b1', variant, server_path: path.join(dir, 'llama-server') });
  // The argument lists of its model starts (the help and device probes left out).
  return () => {
    const log = path.join(dir, 'calls.log');
    if (!fs.existsSync(log)) return [];
    return fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((a) => a.includes('-m'));
  };
}

// The GitHub release list and download of one Linux CPU build holding the real llama-server. While
// `hold` is set, a download trickles until `release()` sends the rest or the client leaves.
export async function releaseServer(tag = 'b9999') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-release-'));
  const top = path.join(dir, `llama-${tag}`);
  fs.mkdirSync(top);
  fs.copyFileSync(ENGINE, path.join(top, 'llama-server'));
  fs.chmodSync(path.join(top, 'llama-server'), 0o755);
  const name = `llama-${tag}-bin-ubuntu-x64.tar.gz`;
  const file = path.join(dir, name);
  const tar = spawnSync('tar', ['-C', dir, '-czf', file, `llama-${tag}`]);
  if (tar.status !== 0) throw new Error(`tar: ${tar.stderr}`);
  const archive = fs.readFileSync(file);
  const sha = crypto.createHash('sha256').update(archive).digest('hex');
  const state = { hold: false, waiting: [], downloads: 0, lists: 0 };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/api/repos/ggml-org/llama.cpp/releases') {
      state.lists += 1;
      const base = `http://127.0.0.1:${server.address().port}`;
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify([{ tag_name: tag, name: tag, assets: [{ name, size: archive.length, url: 'ignored',
        browser_download_url: `${base}/web/ggml-org/llama.cpp/releases/download/${tag}/${name}`, digest: `sha256:${sha}` }] }]));
      return;
    }
    if (url.pathname === `/web/ggml-org/llama.cpp/releases/download/${tag}/${name}`) {
      state.downloads += 1;
      res.setHeader('content-type', 'application/gzip');
      res.setHeader('content-length', archive.length);
      if (!state.hold) {
        res.end(archive);
        return;
      }
      // A trickle of 32 KiB every 200 ms until released.
      let sent = 0;
      const trickle = setInterval(() => {
        const next = Math.min(sent + 32768, archive.length - 1);
        res.write(archive.subarray(sent, next));
        sent = next;
      }, 200);
      const finish = () => {
        clearInterval(trickle);
        res.end(archive.subarray(sent));
      };
      state.waiting.push(finish);
      req.on('close', () => {
        clearInterval(trickle);
        state.waiting = state.waiting.filter((f) => f !== finish);
      });
      return;
    }
    res.statusCode = 404;
    res.end('not found');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    tag, state,
    env: { QUILLARK_TEST_GITHUB_API: `${base}/api`, QUILLARK_TEST_GITHUB_WEB: `${base}/web`, QUILLARK_TEST_MODELSCOPE: `${base}/ms` },
    release() {
      state.hold = false;
      for (const f of state.waiting.splice(0)) f();
    },
    close: async () => {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The pid of the live llama-server (or stand-in) process listening on `port`, or null.
export function serverPid(port) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmd = '';
    let stat = '';
    try {
      cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    const args = cmd.split('\0');
    const at = args.indexOf('--port');
    if (!args[0].endsWith('llama-server') || at < 0 || args[at + 1] !== String(port)) continue;
    if (stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z') continue;
    return Number(entry);
  }
  return null;
}

// Records the page's command calls (`__calls`: [command, args]), toasts (`__toasts`) and download
// progress records (`__dl`). Run after every load of the page.
export async function spy(page) {
  await page.evaluate(() => {
    window.__calls = [];
    window.__toasts = [];
    const realInvoke = invoke;
    invoke = (cmd, args) => {
      window.__calls.push([cmd, JSON.parse(JSON.stringify(args || {}))]);
      return realInvoke(cmd, args);
    };
    window.__dl = [];
    listen('download-progress', (e) => window.__dl.push(e.payload));
    const realToast = toast;
    toast = (text, ms) => {
      window.__toasts.push(text);
      realToast(text, ms);
    };
  });
}

// The arguments of every call of `cmd` so far.
export function callsOf(page, cmd) {
  return page.evaluate((c) => window.__calls.filter((x) => x[0] === c).map((x) => x[1]), cmd);
}

export function toasts(page) {
  return page.evaluate(() => window.__toasts.slice());
}
