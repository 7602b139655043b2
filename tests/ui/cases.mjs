// Cases shared by the node tests and the Chromium tests of the page scripts.

const GiB = 1024 ** 3;

// [helper, argument, text] of the shell's number formats.
export const FORMAT_CASES = [
  ['fmtGB', 0, '0.0 GB'],
  ['fmtGB', undefined, '0.0 GB'],
  ['fmtGB', 7.4 * GiB, '7.4 GB'],
  ['fmtGB', 99.9 * GiB, '99.9 GB'],
  ['fmtGB', 100 * GiB, '100 GB'],
  ['fmtGB', 123.4 * GiB, '123 GB'],
  ['fmtSize', 1000 * GiB, '1.0 TB'],
  ['fmtSize', 9.96 * GiB, '10.0 GB'],
  ['fmtSize', 10 * GiB, '10 GB'],
  ['fmtSize', 999 * GiB, '999 GB'],
  ['fmtSize', 0.5 * GiB, '512 MB'], // below 1 GB in MB, never "0.x GB"
  ['fmtGB', 23 * 1048576, '23 MB'],
  ['fmtGB', 1, '1 MB'],
  ['fmtGB', 0.2 * GiB, '205 MB'],
  ['fmtGB', GiB, '1.0 GB'],
  ['fmtSize', 2048 * GiB, '2.0 TB'],
  ['fmtSpeed', 1048576, '1.0 MB/s'],
  ['fmtSpeed', 1048575, '1024 KB/s'],
  ['fmtSpeed', 0, '0 KB/s'],
  ['fmtSpeed', 52428800, '50.0 MB/s'],
  ['fmtTps', 9.96, '约 10.0 tok/s'],
  ['fmtTps', 10, '约 10 tok/s'],
  ['fmtTps', 42.6, '约 43 tok/s'],
  ['fmtTps', 1, '约 1.0 tok/s'],
  ['fmtTps', 0.99, '不到 1 tok/s'],
  ['fmtTps', null, '不到 1 tok/s'],
];

// [Simplified Chinese, English] through `tr` with the real dictionary.
export const TR_CASES_EN = [
  ['约 12 tok/s', '~12 tok/s'], // pattern
  ['允许拒绝', 'Allow Deny'], // phrases, spaced in English
  ['点击允许', 'ClickAllow'], // the pattern "点击{0}" is tried before the phrases
  ['  允许  ', '  Allow  '], // surrounding white space kept
  ['允许\n拒绝', 'Allow\nDeny'], // line by line
  ['2024年5月发布', 'Released 5/2024'], // placeholders reordered
  ['· 第 3/7 个文件', '· file 3/7'],
  ['松开鼠标，把文件发给模型', 'Drop to send the files to the model'],
  ['无法切换全屏：允许', 'Cannot switch full screen: Allow'], // the captured text is translated too
  ['Quillark', 'Quillark'], // no Chinese character
  ['对话发送到 DeepSeek · 联网', 'Sent to DeepSeek · online'], // the provider's name kept
  ['对话发送到 自定义 · 联网', 'Sent to Custom · online'], // a name in Chinese translated as a part
  ['新对话', 'New chat'],
  ['下载 12,345 · 赞 1', 'Downloads 12,345 · Likes 1'], // no "1 likes"
  // Phrases put together: a dot that starts a word keeps its space.
  ['选择 .gguf 文件导入，自动识别量化和需要的显存。分卷文件选第一卷即可；同目录的 mmproj 会自动识别为看图组件。',
    'Choose a .gguf file to import; its quantisation and the memory it needs are recognised. For split files choose the first part; an mmproj in the same folder becomes the vision component.'],
  ['网页预览', 'Web page preview'],
  ['', ''],
  // Native texts the run page shows: the plan summary, a launcher note holding a pattern inside a
  // pattern, a start failure with its exit code on the same line.
  ['显存放不下，1.5 GB 放显卡、2.0 GB 放内存，不用你调参数', 'Too big for video memory: 1.5 GB on the GPU, 2.0 GB in memory, nothing for you to tune'],
  ['[启动器] 使用自定义启动参数：-c 2048（已忽略 --port 9000，这些由软件管理）',
    '[Launcher] Custom launch arguments in use: -c 2048 (ignored --port 9000: the program manages these)'],
  ['显存或内存不够。试试把上下文调小，或换更小的量化。（退出码 0x00000001）',
    'Not enough video memory or memory. Try a shorter context or a smaller quantisation. (exit code 0x00000001)'],
];

// [browser languages, stored lang, LANG, LANG_PREF, document lang]
export const LANG_CASES = [
  [['zh-HK'], undefined, 'zh-TW', 'auto', 'zh-TW'],
  [['zh-Hant-SG'], undefined, 'zh-TW', 'auto', 'zh-TW'],
  [['zh_tw'], undefined, 'zh-TW', 'auto', 'zh-TW'],
  [['ZH-MO'], undefined, 'zh-TW', 'auto', 'zh-TW'],
  [['zh-CN', 'en'], undefined, 'zh', 'auto', 'zh-CN'],
  [['zh-SG'], undefined, 'zh', 'auto', 'zh-CN'],
  [['fr-FR', 'ja-JP'], undefined, 'ja', 'auto', 'ja'],
  [['fr-FR', 'ko'], undefined, 'ko', 'auto', 'ko'],
  [['fr-FR'], undefined, 'en', 'auto', 'en'],
  [['de', 'en-GB', 'zh'], undefined, 'en', 'auto', 'en'],
  [['en-US'], 'ja', 'ja', 'ja', 'ja'],
  [['en-US'], 'zh-TW', 'zh-TW', 'zh-TW', 'zh-TW'],
  [['ja'], 'de', 'ja', 'auto', 'ja'],
  [['ko'], '', 'ko', 'auto', 'ko'],
];

// [value, warning threshold, critical threshold, level] of the monitor's cards: processor 80/95, memory
// 85/95, video memory 90/97.
export const MON_LEVEL_CASES = [
  [null, 85, 95, ''],
  [84.99, 85, 95, 'ok'],
  [85, 85, 95, 'warn'],
  [94.99, 85, 95, 'warn'],
  [95, 85, 95, 'bad'],
  [79.9, 80, 95, 'ok'],
  [80, 80, 95, 'warn'],
  [96.9, 90, 97, 'warn'],
  [97, 90, 97, 'bad'],
  [100, 90, 97, 'bad'],
];

// [history, pieces] of the monitor's curve (60 points; each piece's points [x, y] in percent of the
// curve's box, y from the top): a null splits the line, values are clamped to 0..100.
export const SPARK_CASES = [
  [[], []],
  [[10], [[[0, 87.33]]]],
  [[10, null, 20, 30], [[[0, 87.33]], [[3.39, 78], [5.08, 68.67]]]],
  [[null, null], []],
  [[150, -5], [[[0, 3.33], [1.69, 96.67]]]],
  [[...Array(59).fill(null), 50], [[[100, 50]]]],
];

const MiB = 1048576;

// [helper, name, short name] of the hardware names.
export const SHORT_NAME_CASES = [
  ['shortGpu', 'NVIDIA GeForce RTX 4090', 'RTX 4090'],
  ['shortGpu', 'AMD Radeon(TM) Graphics', 'Radeon 核显'],
  ['shortGpu', 'Intel(R) UHD Graphics 770', 'Intel UHD Graphics 770'],
  ['shortGpu', 'Intel(R) UHD Graphics', 'Intel UHD 核显'],
  ['shortGpu', 'nvidia  geforce   GTX 1080 Ti', 'GTX 1080 Ti'],
  ['shortGpu', 'AMD Radeon RX 7900 XTX', 'Radeon RX 7900 XTX'],
  ['shortGpu', null, ''],
  ['shortCpu', '13th Gen Intel(R) Core(TM) i7-13700K', 'Core i7-13700K'],
  ['shortCpu', 'AMD Ryzen 9 7950X 16-Core Processor', 'Ryzen 9 7950X'],
  ['shortCpu', 'AMD Ryzen 7 5800X 8-Core Processor', 'Ryzen 7 5800X'],
  ['shortCpu', 'Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz', 'Core i7-8700'],
  ['shortCpu', 'Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz', 'Xeon CPU E5-2680 v4'],
  ['shortCpu', '1st Gen Intel Core Ultra 7 155H', 'Core Ultra 7 155H'],
  ['shortCpu', 'AMD EPYC 7763 64-Core Processor', 'EPYC 7763'],
  ['shortCpu', 'AMD Athlon Silver 3050U with Radeon Graphics Processor', 'Athlon Silver 3050U with Radeon Graphics'],
  ['shortCpu', '', ''],
];

// [graphics memory, free memory, pick size, {gpu, ram, at}] of the capacity ruler (percent).
export const RULER_CASES = [
  [0, 32 * GiB, 16 * GiB, { gpu: 0, ram: 76, at: 38 }], // no GPU: memory takes the 76
  [4 * GiB, 60 * GiB, 32 * GiB, { gpu: 12, ram: 64, at: 38 }], // 4.75 would be too thin: 12
  [16 * GiB, 16 * GiB, 64 * GiB, { gpu: 38, ram: 38, at: 97 }], // twice the total: the right end
  [16 * GiB, 16 * GiB, 40 * GiB, { gpu: 38, ram: 38, at: 82 }], // a quarter over: 76 + 6
  [0, 0, 0, { gpu: 0, ram: 76, at: 0 }], // nothing known: no division by zero
];

// [name, disk mounts, models folder, mount of the models disk (null: none)].
export const MODELS_DISK_CASES = [
  ['drive letters', ['C:\\', 'D:\\'], 'D:\\AI-Models', 'D:\\'],
  ['drive letter in lower case', ['C:\\', 'D:\\'], 'd:\\AI-Models', 'D:\\'],
  ['longest mount wins', ['/', '/home'], '/home/u/AI-Models', '/home'],
  ['whole path components only', ['/', '/home'], '/homework/models', '/'],
  ['the mount itself', ['/', '/home'], '/home', '/home'],
  ['mount with a trailing slash', ['/', '/mnt/data/'], '/mnt/data/models', '/mnt/data/'],
  ['no mount matches: the first disk', ['/home', '/srv'], 'E:\\models', '/home'],
  ['no disk', [], '/home/u', null],
];

// [name, record, texts shown, texts not shown] of the progress block. Records marked `past` have
// already delivered their first 2 MiB on their route (no start state).
const T400 = 400 * MiB;
export const DL_CASES = [
  ['5.25 % keeps a decimal', { past: true, done: 21 * MiB, total: T400 }, ['5.3%', '21 MB / 400 MB'], ['准备中']],
  ['12.6 % rounds', { past: true, done: 126 * MiB, total: 1000 * MiB }, ['<b>13%</b>'], ['<b>12.6']],
  ['done past the total', { past: true, done: 500 * MiB, total: T400 }, ['100%'], ['125%']],
  ['0.4 MiB done shows 1 MB', { status: 'cancelled', done: 0.4 * MiB, total: T400 }, ['已暂停', '1 MB / 400 MB'], ['data-act="cancelDl"', '>0 MB']],
  ['700 MiB in megabytes', { status: 'cancelled', done: 700 * MiB, total: 2048 * MiB }, ['700 MB / 2.0 GB'], []],
  ['1 GiB and more in GB', { status: 'cancelled', done: 1024 * MiB, total: 2048 * MiB }, ['1.0 GB / 2.0 GB'], ['MB /']],
  ['59 s left', { past: true, done: 10 * MiB, total: 69 * MiB, speed: MiB }, [' · 剩余不到 1 分钟', '1.0 MB/s'], []],
  ['61 s left', { past: true, done: 10 * MiB, total: 71 * MiB, speed: MiB }, [' · 剩余约 2 分钟'], []],
  ['3,700 s left', { past: true, done: 10 * MiB, total: 3710 * MiB, speed: MiB }, [' · 剩余约 1.0 小时'], []],
  ['no speed: no time left', { past: true, done: 10 * MiB, total: 70 * MiB, speed: 0 }, [], ['剩余']],
  ['third of four files', { past: true, done: 10 * MiB, total: 70 * MiB, file_index: 2, file_count: 4 }, ['· 第 3/4 个文件'], []],
  ['file index past the count', { past: true, done: 10 * MiB, total: 70 * MiB, file_index: 7, file_count: 4 }, ['· 第 4/4 个文件'], ['5/4']],
  ['one file: no counter', { past: true, done: 10 * MiB, total: 70 * MiB, file_count: 1 }, [], ['个文件']],
  ['running: a pause button', { past: true, done: 10 * MiB, total: 70 * MiB }, ['data-act="cancelDl"', '暂停'], ['已暂停']],
  ['total unknown: starting whatever the bytes', { done: 300 * MiB, total: 0 }, ['准备中', 'dl-starting', 'width:100.0%'], ['300 MB']],
  ['starting without a route: the lines start', { done: 0, total: T400 }, ['加速服务正在启动中，请稍等，马上开始…'], []],
  ['starting on the hub', { route: '官方源 · 8 线程', done: 0, total: T400 }, ['正在连接官方源，请稍等，马上开始…', '官方源 · 8 线程'], ['加速服务正在']],
  ['starting on a line', { route: '高速下载 · 线路1', done: 0, total: T400 }, ['加速服务正在启动中'], []],
  ['starting elsewhere', { route: '备用', done: 0, total: T400 }, ['正在连接下载服务器，请稍等，马上开始…'], []],
  ['the mirror is never named', { route: '国内镜像 HF-Mirror.com · 4 线程', done: 0, total: T400 }, ['加速服务 · 4 线程'], ['mirror', 'Mirror']],
  ['failed', { status: 'error', message: '所有线路都下载失败：<HTTP 500>' }, ['下载失败', '所有线路都下载失败：&lt;HTTP 500&gt;'], ['暂停', 'bar']],
  ['finished', { status: 'done', done: T400, total: T400 }, ['完成', 'width:100.0%'], ['cancelDl', '准备中']],
];

// Start detection over one download id: [record, starting?] in order. Every new route starts again
// until it has delivered 2 MiB; a resumed download counts from the bytes it begins with.
export const DL_START_STEPS = [
  [{ route: '加速服务', done: 0, total: T400 }, true],
  [{ route: '加速服务', done: 1 * MiB, total: T400 }, true],
  [{ route: '加速服务', done: 2 * MiB, total: T400 }, false],
  [{ route: '高速下载 · 线路1', done: 2 * MiB + 1, total: T400 }, true], // fall-back: again
  [{ route: '高速下载 · 线路1', done: 4 * MiB, total: T400 }, true],
  [{ route: '高速下载 · 线路1', done: 4 * MiB + 1, total: T400 }, false],
  ['resume'], // the download action forgets the base
  [{ route: '高速下载 · 线路1', done: 30 * MiB, total: T400 }, true], // on disk already
  [{ route: '高速下载 · 线路1', done: 31 * MiB, total: T400 }, true],
  [{ route: '高速下载 · 线路1', done: 32 * MiB, total: T400 }, false],
];

// [release, now (year, month), chip "新" shown, note].
export const RELEASE_CASES = [
  ['2026-08', [2026, 8], true, '2026年8月发布'],
  ['2026-08', [2026, 11], true, '2026年8月发布'],
  ['2026-08', [2026, 12], false, '2026年8月发布'],
  ['2026-09', [2026, 8], false, '2026年9月发布'], // in the future
  ['2025-12', [2026, 2], true, '2025年12月发布'],
  [undefined, [2026, 8], false, ''],
  ['soon', [2026, 8], false, ''],
];

// [plan, placement sentence, bar widths gpu/ram/disk, tier class].
export const PLACE_CASES = [
  [{ tier: 'fast', gpu_bytes: 4 * GiB, ram_bytes: 0, disk_bytes: 0 }, '全部放进显卡', ['100.0', '0.0', '0.0'], 't-fast'],
  [{ tier: 'ok', gpu_bytes: 6 * GiB, ram_bytes: 2 * GiB, disk_bytes: 0 }, '显卡 6.0 GB + 内存 2.0 GB', ['75.0', '25.0', '0.0'], 't-ok'],
  [{ tier: 'slow', gpu_bytes: 0, ram_bytes: 3 * GiB, disk_bytes: 1 * GiB }, '内存 3.0 GB + 硬盘 1.0 GB', ['0.0', '75.0', '25.0'], 't-slow'],
  [{ gpu_bytes: 0, ram_bytes: 0, disk_bytes: 0 }, '', ['0.0', '0.0', '0.0'], 't-fast'],
];

// [time zone, net status, VPN tip shown, "VPN / 代理" sentence shown] for a download on a line.
export const VPN_CASES = [
  ['Asia/Shanghai', { checked: true, hf_ok: true }, true, true],
  ['Asia/Urumqi', { checked: true, hf_ok: false }, true, false],
  ['PRC', { checked: false, hf_ok: true }, true, false],
  ['Europe/Berlin', { checked: true, hf_ok: true }, false, false],
  ['Asia/Taipei', { checked: true, hf_ok: true }, false, false],
];
