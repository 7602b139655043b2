// Screenshots of every page through the page host, to compare two trees of the front end pixel for
// pixel: a change that must not alter what the user sees is checked by taking the shots on the tree
// before it and on the tree after, then comparing. Not a test; run by hand, images kept outside the
// repository.
//
//   QUILLARK_TESTHOST=build-test/tests/testhost/quillark-testhost node tests/ui/shots.mjs take <out-dir> [<ui-dir>]
//   node tests/ui/shots.mjs compare <dir-a> <dir-b> [<diff-dir>]
//
// `take` serves the page files of <ui-dir> (default this tree's ui/, joined as the build joins them)
// and shoots, in zh-CN and en, light and dark: the overview, the models page (recommendations, and in
// the middle of a download), the run page (a model chosen, and with its server running), the chat
// page (empty, with the chat settings dialog open, and in the middle of a streamed answer), the agent,
// image and video pages, the monitor and the settings. Every command whose answer depends on the
// machine or the moment (hardware, catalog, models, plans, samples) is answered from fixed records
// here, the time zone is fixed, animations are stopped and the toast line is hidden, so two runs on
// one tree give the same pixels. `compare` reports every shot whose pixels differ (the count and the
// bounding box of the differing pixels) and writes an image of the differences for each.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from '../pagehost/node_modules/playwright-core/index.mjs';
import { CHROMIUM, CHROMIUM_ARGS } from '../pagehost/pagehost.mjs';

// One raster thread and whole-tile raster: the anti-aliased edges of rounded boxes come out the same in
// every run (with several threads a few corner pixels vary from run to run).
CHROMIUM_ARGS.push('--num-raster-threads=1', '--disable-partial-raster', '--disable-threaded-animation');
import { openPage } from './browser/page.mjs';
import { startScriptedServer, streamReply } from './support/openai_server.mjs';

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

const plan = (tier, label, tps, gpu, ram, disk) =>
  ({ tier, tier_label: label, est_tps: tps, gpu_bytes: gpu, ram_bytes: ram, disk_bytes: disk });

const model = (id, name, org, quants, extra = {}) => ({
  id, name, org, repo: `${org}/${name}-GGUF`, desc: `${name}：适合日常对话和写作的通用模型`, tags: ['对话'], quants,
  size_gb: { Q4_K_M: 4.6, Q8_0: 8.1 }, params_b: 8, vision: false, release: '2020-01', ...extra,
});

const catalogItem = (m, quant, bytes, p, installed = null) => ({ rec: { model: m, quant, bytes, plan: p }, installed_path: installed });

const HARDWARE = {
  backend: 'cuda', primary_gpu: 0,
  gpus: [{ name: 'NVIDIA GeForce RTX 4070', vram_bytes: 12 * GiB, vram_used_bytes: 1.5 * GiB, integrated: false,
    driver: '550.54', cuda_version: '12.4' }],
  cpu: { name: 'AMD Ryzen 7 5800X 8-Core Processor', physical_cores: 8, logical_cores: 16 },
  memory: { total_bytes: 32 * GiB, available_bytes: 24 * GiB, kind: 'DDR4' },
  disks: [{ mount: '/', available_bytes: 412 * GiB, total_bytes: 1000 * GiB, is_ssd: true }],
};

const CATALOG = [
  catalogItem(model('qwen8', 'Qwen3-8B', 'Qwen', ['Q4_K_M', 'Q8_0']), 'Q4_K_M', 4.6 * GiB, plan('fast', '流畅', 58, 4.6 * GiB, 0, 0)),
  catalogItem(model('gemma12', 'Gemma-3-12B', 'google', ['Q4_K_M'], { vision: true, tags: ['对话', '看图'] }), 'Q4_K_M', 7.3 * GiB,
    plan('fast', '流畅', 36, 7.3 * GiB, 0, 0), '/models/gemma-3-12b/gemma-3-12b-Q4_K_M.gguf'),
  catalogItem(model('qwen32', 'Qwen3-32B', 'Qwen', ['Q4_K_M']), 'Q4_K_M', 19.8 * GiB, plan('ok', '能跑', 9, 10 * GiB, 9.8 * GiB, 0)),
  catalogItem(model('glm', 'GLM-4.5-Air', 'zai-org', ['Q4_K_M'], { tags: ['编程'] }), 'Q4_K_M', 62 * GiB,
    plan('slow', '很慢', 2.1, 10 * GiB, 22 * GiB, 30 * GiB)),
];

const LOCAL = [{
  path: '/models/gemma-3-12b/gemma-3-12b-Q4_K_M.gguf', name: 'gemma-3-12b-Q4_K_M', imported: false,
  mmproj: '/models/gemma-3-12b/mmproj-gemma-3-12b-f16.gguf',
  info: { arch: 'gemma3', block_count: 48, file_type: 'Q4_K_M', total_bytes: 7.3 * GiB, expert_count: 0, expert_used_count: 0,
    files: ['/models/gemma-3-12b/gemma-3-12b-Q4_K_M.gguf'], is_diffusion: false },
  plan: plan('fast', '流畅', 36, 7.3 * GiB, 0, 0),
}];

const PLAN = {
  plan: { ...plan('fast', '流畅', 36, 7.3 * GiB, 0, 0), kv_bytes: 1.5 * GiB, ctx: 32768,
    summary: '整个模型都能放进显卡，速度最快', gpu_note: '48 层全部放显卡', ram_note: '', disk_note: '' },
  command: 'llama-server -m /models/gemma-3-12b/gemma-3-12b-Q4_K_M.gguf -ngl 999 -c 32768 -fa on --host 127.0.0.1 --port 8686',
  custom_args: '',
};

const SETTINGS = {
  models_dir: '/home/user/AI-Models', images_dir: '', port: 8686, engine_cpu: false, lan_access: false,
  perf_fa: 'on', perf_kv: 'q8_0', perf_spec: 'auto', auto_restart: true, gpu_devices: [], gpu_override: null,
  custom_mirror: '', hf_token: '', github_mirror: '', accel_lines: [], hf_mirror: 'auto', engine_cn: 'auto', tps_records: {},
};

const ENGINE = { tag: 'b6000', variant: 'cuda-12.4', server_path: '/home/user/.local/share/Quillark/engine/llama-server' };

const OVERVIEW = {
  hardware: HARDWARE, engine: ENGINE, models_dir: '/home/user/AI-Models',
  conclusion: { headline: '这台电脑能流畅运行 14B 以内的模型', detail: '12 GB 显存放得下 8B～14B 的量化模型，回答速度每秒几十个字。' },
  recs: CATALOG.slice(0, 3),
};

const SAMPLE = {
  cpu: 23, cpu_name: 'AMD Ryzen 7 5800X 8-Core Processor', cores: 16, mem_used: 11 * GiB, mem_total: 32 * GiB,
  gpus: [{ name: 'NVIDIA GeForce RTX 4070', util: 41, vram_used: 8.2 * GiB, vram_total: 12 * GiB, temp: 61, power: 120, power_limit: 200 }],
  procs: [{ name: 'llama-server', cpu: 3, mem: 1.2 * GiB }],
};

const ANSWER = ['好的，下面是一个', '读取文件并统计行数的小程序：\n\n```python\ndef count_lines(path):\n',
  '    with open(path, encoding="utf-8") as f:\n        return sum(1 for _ in f)\n```\n\n', '它逐行读取，不会把整个文件放进内存'];

// The native answers; `state.server` is the model server's status the page sees, `state.sampled`
// whether the monitor has had its sample since the shots' last visit to it.
function commands(state) {
  const never = () => new Promise(() => {});
  return {
    get_settings: async () => structuredClone(SETTINGS),
    server_status: async () => ({ ...state.server }),
    get_overview: async () => structuredClone(OVERVIEW),
    get_catalog: async () => structuredClone(CATALOG),
    list_local: async () => structuredClone(LOCAL),
    auto_adopt_image_models: async () => [],
    plan_model: async () => structuredClone(PLAN),
    engine_check: async () => ({ unknown: false, gpu_ok: true, bad_arch: [], devices: '', gpus: [] }),
    load_progress: async () => ({ running: false }),
    live_stats: async () => ({ vram_used: 8.2 * GiB, vram_total: 12 * GiB, ram_used: 11 * GiB, ram_total: 32 * GiB }),
    // One sample, then none: the curves do not depend on how long a shot waits.
    sys_monitor: async () => {
      if (state.sampled) return never();
      state.sampled = true;
      return structuredClone(SAMPLE);
    },
    api_list: async () => [],
    images_dir_path: async () => '/home/user/Pictures/Quillark',
    get_autostart: async () => false,
    ping_servers: never,
    download_model: never,
  };
}

async function shoot(p, dir, name) {
  await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await p.screenshot({ path: path.join(dir, `${name}.png`), animations: 'disabled', caret: 'hide', style: '#toast { visibility: hidden; }' });
}

async function take(out, ui) {
  fs.mkdirSync(out, { recursive: true });
  const srv = await startScriptedServer({ unscripted: [] });
  const state = { server: { running: false, ready: false }, sampled: false };
  const host = await openPage({ viewport: { width: 1120, height: 1000 }, timezoneId: 'Europe/Berlin', ui, commands: commands(state) });
  const p = host.page;
  const until = (fn, arg) => p.waitForFunction(fn, arg, { timeout: 20000, polling: 50 });
  const click = (sel) => p.click(sel);
  try {
    for (const lang of ['zh-CN', 'en']) {
      for (const scheme of ['light', 'dark']) {
        state.server = { running: false, ready: false };
        await host.reset({ languages: [lang], colorScheme: scheme });
        const shot = (name) => shoot(p, out, `${lang}-${scheme}-${name}`);
        await until(() => document.querySelector('.machine'));
        await shot('overview');

        await click('#nav-models');
        await until(() => document.querySelectorAll('.cat-row').length > 0);
        await shot('models');
        // A download under way: past its start on its route, 150 MiB of 4.6 GiB at 12 MiB/s.
        await click('.cat-row [data-act="downloadSel"]');
        const id = 'Qwen/Qwen3-8B-GGUF:Q4_K_M';
        const record = (done) => ({ id, status: 'downloading', done, total: 4.6 * GiB, speed: 12 * MiB, file_index: 0,
          file_count: 2, route: '高速下载 · 线路1 · 6 线程', message: '' });
        host.emit('download-progress', record(10 * MiB));
        host.emit('download-progress', record(150 * MiB));
        await until(() => /\d%/.test((document.querySelector('.cat-row .dl-head') || {}).textContent || ''));
        await shot('models-download');

        await click('#nav-run');
        await until(() => document.querySelector('.plan-card h3'));
        await shot('run');
        // The page shows the server's port: a fixed one until the chat needs the scripted server's.
        state.server = { running: true, ready: true, port: 8686, model_path: LOCAL[0].path, model_name: 'gemma-3-12b-Q4_K_M' };
        host.emit('server-status', state.server);
        // Its live figures come with the run page's 2-second poll.
        await until(() => /GB \//.test((document.querySelector('.srv-card .figs') || {}).textContent || ''));
        await shot('run-server');

        await click('#nav-chat');
        await until(() => document.querySelector('#msgInput'));
        await shot('chat');
        await click('[data-act="openChatCfg"]');
        await until(() => document.querySelector('#modal-host .modal'));
        await shot('chat-dialog');
        await p.keyboard.press('Escape');
        await until(() => !document.querySelector('#modal-host .modal'));

        // An answer in the middle of its stream: reasoning, a closed code block, an open sentence.
        state.server = { ...state.server, port: srv.port };
        host.emit('server-status', state.server);
        await until((port) => S.server.port === port, srv.port);
        srv.reply({ status: 200, steps: [...streamReply({ reasoning: ['先想一想'], content: ANSWER, done: false }).steps, { hold: 'mid' }] });
        await p.fill('#msgInput', '写一个统计文件行数的 Python 函数');
        await p.press('#msgInput', 'Enter');
        await until((tail) => ((document.querySelector('#msg-1 .md-body') || {}).textContent || '').endsWith(tail), ANSWER.at(-1));
        await shot('chat-stream');
        await click('button.send.stop');
        await until(() => document.querySelector('button.send:not(.stop)'));

        for (const page of ['agent', 'image', 'video']) {
          await click(`#nav-${page}`);
          await until((pg) => S.page === pg, page);
          await shot(page);
        }
        state.sampled = false;
        await click('#nav-monitor');
        await until(() => document.querySelector('.mon-card'));
        await shot('monitor');
        await click('#nav-settings');
        await until(() => document.querySelector('.st-card'));
        await shot('settings');
      }
    }
  } finally {
    await host.close();
    await srv.close();
  }
  console.log(`${fs.readdirSync(out).filter((f) => f.endsWith('.png')).length} shots in ${out}`);
}

// Each shot of `a` against the shot of the same name in `b`, decoded and compared in chromium.
async function compare(a, b, diffDir) {
  const names = [...new Set([...fs.readdirSync(a), ...fs.readdirSync(b)])].filter((f) => f.endsWith('.png')).sort();
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  const page = await browser.newPage();
  let differ = 0;
  try {
    for (const name of names) {
      const [fa, fb] = [path.join(a, name), path.join(b, name)];
      if (!fs.existsSync(fa) || !fs.existsSync(fb)) {
        console.log(`${name}: only in ${fs.existsSync(fa) ? a : b}`);
        differ += 1;
        continue;
      }
      const [x, y] = [fs.readFileSync(fa), fs.readFileSync(fb)];
      if (x.equals(y)) continue;
      const got = await page.evaluate(async ([ua, ub]) => {
        const load = async (u) => {
          const img = new Image();
          img.src = u;
          await img.decode();
          const c = document.createElement('canvas');
          c.width = img.width;
          c.height = img.height;
          const g = c.getContext('2d');
          g.drawImage(img, 0, 0);
          return { w: img.width, h: img.height, data: g.getImageData(0, 0, img.width, img.height) };
        };
        const [i, j] = [await load(ua), await load(ub)];
        if (i.w !== j.w || i.h !== j.h) return { size: [i.w, i.h, j.w, j.h] };
        const c = document.createElement('canvas');
        c.width = i.w;
        c.height = i.h;
        const g = c.getContext('2d');
        const out = g.createImageData(i.w, i.h);
        let n = 0;
        const box = [i.w, i.h, -1, -1];
        for (let k = 0; k < i.data.data.length; k += 4) {
          const same = i.data.data[k] === j.data.data[k] && i.data.data[k + 1] === j.data.data[k + 1] &&
            i.data.data[k + 2] === j.data.data[k + 2] && i.data.data[k + 3] === j.data.data[k + 3];
          out.data[k + 3] = 255;
          if (same) {
            out.data[k] = out.data[k + 1] = out.data[k + 2] = Math.round(i.data.data[k] * 0.2 + 200);
            continue;
          }
          n += 1;
          out.data[k] = 255;
          const px = (k / 4) % i.w;
          const py = Math.floor(k / 4 / i.w);
          box[0] = Math.min(box[0], px);
          box[1] = Math.min(box[1], py);
          box[2] = Math.max(box[2], px);
          box[3] = Math.max(box[3], py);
        }
        g.putImageData(out, 0, 0);
        return { n, box, image: n ? c.toDataURL('image/png') : null };
      }, [`data:image/png;base64,${x.toString('base64')}`, `data:image/png;base64,${y.toString('base64')}`]);
      if (got.size) {
        console.log(`${name}: sizes differ ${got.size.join(' ')}`);
        differ += 1;
      } else if (got.n) {
        console.log(`${name}: ${got.n} pixels differ, from (${got.box[0]}, ${got.box[1]}) to (${got.box[2]}, ${got.box[3]})`);
        differ += 1;
        if (diffDir) {
          fs.mkdirSync(diffDir, { recursive: true });
          fs.writeFileSync(path.join(diffDir, name), Buffer.from(got.image.split(',')[1], 'base64'));
        }
      }
    }
  } finally {
    await browser.close();
  }
  console.log(`${names.length} shots compared, ${differ} differ`);
  return differ;
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'take' && args[0]) await take(path.resolve(args[0]), args[1] ? path.resolve(args[1]) : undefined);
else if (mode === 'compare' && args[1]) process.exitCode = (await compare(args[0], args[1], args[2])) ? 1 : 0;
else {
  console.error('usage: shots.mjs take <out-dir> [<ui-dir>] | compare <dir-a> <dir-b> [<diff-dir>]');
  process.exitCode = 2;
}
