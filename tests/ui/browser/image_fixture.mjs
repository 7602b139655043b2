// What the image-page tests set up around the page host: a home (run_fixture's makeHome) whose image
// engine is the double (quillark-fake-sd, QUILLARK_FAKE_SD) with its scenario and request log, or the
// real sd-server (QUILLARK_SD_SERVER) on the tiny SD 1.x model; image and video models written where
// the catalog looks for them; a GitHub-shaped release server offering the image engine; pictures made
// by the test.
//
// The catalog has no SD 1.x model, so the real engine runs behind a small shim that the engine record
// names: it answers the launcher's probes with the real engine's own, and starts the real engine on the
// tiny model (written by quillark-write-sd-model) in place of the files the launcher names, on the
// address the launcher gives. Everything the page sees comes from the real engine: its help, its
// readiness, its progress lines, its PNG.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import crypto from 'node:crypto';
import zlib from 'node:zlib';
import { spawnSync } from 'node:child_process';
import { makeHome } from './run_fixture.mjs';

export const FAKE_SD = process.env.QUILLARK_FAKE_SD;
export const SD_SERVER = process.env.QUILLARK_SD_SERVER;
export const WRITE_SD_MODEL = process.env.QUILLARK_WRITE_SD_MODEL;
export const CLIP_WEBM = new URL('../../imagegen/fixtures/clip.webm', import.meta.url).pathname;

// The catalog's files of the models the tests install (last path components) with their recorded sizes:
// quantisation, main file, companion parts (in models/image/common).
export const MODELS = {
  'z-image-turbo': { quant: 'Q3_K', main: ['z_image_turbo-Q3_K.gguf', 3143559104],
    parts: [['Qwen3-4B-Instruct-2507-Q4_K_M.gguf', 2497281120], ['ae.safetensors', 335304388]] },
  'qwen-image-2.1': { quant: 'Q3_K', main: ['qwen_image_2.1-Q3_K.gguf', 3240000000],
    parts: [['Qwen3VL-8B-Instruct-Q4_K_M.gguf', 5000000000], ['mmproj-Qwen3VL-8B-Instruct-F16.gguf', 1150000000],
      ['qwen_image_2.1_vae_bf16.safetensors', 0]] },
  'qwen-image-edit': { quant: 'Q2_K', main: ['qwen-image-edit-2511-Q2_K.gguf', 7468022368],
    parts: [['Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf', 4683072512], ['Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf', 853119712],
      ['Qwen_Image-VAE.safetensors', 253806246]] },
  'wan2.2-ti2v-5b': { quant: 'Q4_K_M', main: ['Wan2.2-TI2V-5B-Q4_K_M.gguf', 3433116000],
    parts: [['umt5-xxl-encoder-Q8_0.gguf', 6043068256], ['wan2.2_vae.safetensors', 1409400960]] },
  'wan2.1-t2v-1.3b': { quant: 'FP16', main: ['wan2.1_t2v_1.3B_fp16.safetensors', 2838303560],
    parts: [['umt5-xxl-encoder-Q8_0.gguf', 6043068256], ['wan_2.1_vae.safetensors', 253815318]] },
  'minimax-h3-ref': { quant: 'Q2_K', main: ['minimax_h3_ref2va_pruned-Q2_K.gguf', 6678674145],
    parts: [['qwen3vl_32b_minimax_h3-Q4_K_M.gguf', 18218065024], ['minimax_h3_video_vae_fp16.safetensors', 5207808496],
      ['minimax_h3_audio_vae_fp32.safetensors', 605254808]] },
};

// A sparse file of `size` bytes the catalog takes for a model file: a GGUF header, or a safetensors
// header length followed by its JSON.
export function modelFile(file, size) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const head = /\.gguf$/i.test(file) ? Buffer.from('GGUF\x03\0\0\0', 'latin1') : Buffer.concat([Buffer.from([2, 0, 0, 0, 0, 0, 0, 0]), Buffer.from('{}')]);
  fs.writeFileSync(file, head);
  fs.truncateSync(file, Math.max(size, 2 * 1048576));
}

// Writes a model's main file and (unless `parts` is false, or a list of the part names to write) its parts.
export function installModel(models, id, { parts = true } = {}) {
  const m = MODELS[id];
  modelFile(path.join(models, 'image', id, m.main[0]), m.main[1]);
  for (const [name, size] of m.parts) {
    if (parts === true || (Array.isArray(parts) && parts.includes(name))) modelFile(path.join(models, 'image', 'common', name), size);
  }
}

export function partPath(models, name) {
  return path.join(models, 'image', 'common', name);
}

function writeEngineRecord(data, tag, serverPath) {
  const dir = path.join(data, 'engines', 'sd');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'engine.json'), JSON.stringify({ tag, variant: 'cpu', server_path: serverPath }, null, 2));
}

// The double in an engine folder of its own; answers {dir, server}.
export function fakeEngine(data, scenario = {}) {
  const dir = path.join(data, 'engines', 'sd', 'fake');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(FAKE_SD, path.join(dir, 'sd-server'));
  fs.chmodSync(path.join(dir, 'sd-server'), 0o755);
  fs.writeFileSync(path.join(dir, 'fake-sd.json'), JSON.stringify(scenario));
  writeEngineRecord(data, 'fake', path.join(dir, 'sd-server'));
  return { dir, server: path.join(dir, 'sd-server') };
}

// The real sd-server behind the shim, on the tiny SD 1.x model.
export function realEngine(data) {
  const dir = path.join(data, 'engines', 'sd', 'real');
  fs.mkdirSync(dir, { recursive: true });
  const model = path.join(dir, 'tiny-sd1.gguf');
  const r = spawnSync(WRITE_SD_MODEL, [model], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`quillark-write-sd-model: ${r.stderr}`);
  const shim = path.join(dir, 'sd-server');
  fs.writeFileSync(shim, `#!/bin/sh
# The real sd-server on the tests' tiny SD 1.x model in place of the catalog files the launcher names.
real='${SD_SERVER.replace(/'/g, "'\\''")}'
case "$1" in --help|--version|--list-devices) exec "$real" "$@";; esac
ip=127.0.0.1
port=8080
while [ $# -gt 0 ]; do
  case "$1" in --listen-ip) ip=$2; shift;; --listen-port) port=$2; shift;; esac
  shift
done
exec "$real" -m "$(dirname "$0")/tiny-sd1.gguf" --listen-ip "$ip" --listen-port "$port" --steps 1 --cfg-scale 1 -W 64 -H 64
`);
  fs.chmodSync(shim, 0o755);
  writeEngineRecord(data, 'real', shim);
  return { dir, server: shim };
}

// A home for the image tests: settings with the models and works folders, the models installed, the
// engine ('fake', 'real' or null). `scenario(keys)` replaces the double's scenario; `calls(path)` the
// double's requests to a path (bodies parsed); `starts()` its argument lists.
export function imageHome({ engine = 'fake', models = [], scenario = {}, settings = {} } = {}) {
  const works = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-works-'));
  const home = makeHome({ settings: { images_dir: works, ...settings } });
  for (const id of models) installModel(home.models, id);
  let eng = null;
  if (engine === 'fake') eng = fakeEngine(home.data, scenario);
  else if (engine === 'real') eng = realEngine(home.data);
  const log = () => {
    const file = eng && path.join(eng.dir, 'calls.log');
    if (!file || !fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  };
  const remove = home.remove;
  return Object.assign(home, {
    works,
    engine: eng,
    scenario: (keys) => fs.writeFileSync(path.join(eng.dir, 'fake-sd.json'), JSON.stringify(keys)),
    calls: (p) => log().filter((c) => c.path === p).map((c) => ({ ...c, json: c.body ? JSON.parse(c.body) : null })),
    starts: () => log().filter((c) => c.argv && !c.argv.includes('--help') && !c.argv.includes('--list-devices')),
    remove: () => {
      remove();
      fs.rmSync(works, { recursive: true, force: true });
    },
  });
}

// A GitHub-shaped release server offering one Linux image-engine build (a ZIP holding the double as
// sd-server). `setTag(tag)` changes the offered release.
export async function sdReleaseServer(tag = 'master-5b7c9b3') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-sd-release-'));
  const state = { tag, downloads: 0, lists: 0, archive: null, name: '' };
  const pack = () => {
    state.name = `sd-${state.tag}-bin-Linux-Ubuntu-24.04-x86_64.zip`;
    const top = path.join(dir, state.tag);
    fs.mkdirSync(top, { recursive: true });
    fs.copyFileSync(FAKE_SD, path.join(top, 'sd-server'));
    fs.chmodSync(path.join(top, 'sd-server'), 0o755);
    const zip = path.join(dir, state.name);
    fs.rmSync(zip, { force: true });
    const r = spawnSync('zip', ['-j', '-q', zip, path.join(top, 'sd-server')]);
    if (r.status !== 0) throw new Error(`zip: ${r.stderr}`);
    state.archive = fs.readFileSync(zip);
  };
  pack();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const base = `http://127.0.0.1:${server.address().port}`;
    if (url.pathname === '/api/repos/leejet/stable-diffusion.cpp/releases') {
      state.lists += 1;
      const sha = crypto.createHash('sha256').update(state.archive).digest('hex');
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify([{ tag_name: state.tag, name: state.tag, assets: [{ name: state.name, size: state.archive.length,
        url: 'ignored', browser_download_url: `${base}/web/leejet/stable-diffusion.cpp/releases/download/${state.tag}/${state.name}`,
        digest: `sha256:${sha}` }] }]));
      return;
    }
    if (url.pathname.endsWith(`/${state.name}`)) {
      state.downloads += 1;
      res.setHeader('content-type', 'application/zip');
      res.setHeader('content-length', state.archive.length);
      res.end(state.archive);
      return;
    }
    res.statusCode = 404;
    res.end('{}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    state,
    env: { QUILLARK_TEST_GITHUB_API: `${base}/api`, QUILLARK_TEST_GITHUB_WEB: `${base}/web`, QUILLARK_TEST_MODELSCOPE: 'http://127.0.0.1:9' },
    setTag(t) {
      state.tag = t;
      pack();
    },
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
      fs.rmSync(dir, { recursive: true, force: true });
    }),
  };
}

// ---- Pictures made by the tests ----

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// A w × h RGB PNG; `pixel(x, y)` answers [r, g, b] (default: a left half red, right half blue).
export function pngBytes(w, h, pixel = (x) => (x < w / 2 ? [220, 40, 40] : [40, 40, 220])) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const [r, g, b] = pixel(x, y);
      const at = y * (w * 3 + 1) + 1 + x * 3;
      raw[at] = r;
      raw[at + 1] = g;
      raw[at + 2] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

export function writePng(file, w, h, pixel) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, pngBytes(w, h, pixel));
  return file;
}

export const dataUrl = (bytes, type = 'image/png') => `data:${type};base64,${Buffer.from(bytes).toString('base64')}`;

// A works-history record as images.json keeps it.
export function workRecord(file, o = {}) {
  return { path: file, prompt: 'a test work', negative_prompt: '', model: 'Z-Image Turbo Q3_K', width: 64, height: 64, steps: 8,
    cfg_scale: 1, seed: 7, time: Date.now(), secs: 3, kind: 'image', frames: 0, fps: 0, ...o };
}

export function writeHistory(data, records) {
  fs.writeFileSync(path.join(data, 'images.json'), JSON.stringify(records, null, 2));
}
