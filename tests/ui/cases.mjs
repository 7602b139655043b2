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
  ['fmtSize', 0.5 * GiB, '0.5 GB'],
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
  ['', ''],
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

// [history, path pieces] of the monitor's curve (300 × 60 box, 60 points): a null splits the line,
// values are clamped to 0..100.
export const SPARK_CASES = [
  [[], []],
  [[10], ['M0.0 52.4']],
  [[10, null, 20, 30], ['M0.0 52.4', 'M10.2 46.8 L15.3 41.2']],
  [[null, null], []],
  [[150, -5], ['M0.0 2.0 L5.1 58.0']],
  [[...Array(59).fill(null), 50], ['M300.0 30.0']],
];
