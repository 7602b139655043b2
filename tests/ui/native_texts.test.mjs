// Native texts in English: every Chinese text of src/ comes out of the page's translation without a
// Chinese character left (its holes filled with a value), and texts the native side puts together from
// other native texts translate through the rows of their parts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { i18n } from './harness.mjs';
import { cppLiterals, nativeTexts } from './native_texts.mjs';

const SRC = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'src');
const CJK = /[\u3400-\u9fff]/;

test('every native text reads in English', () => {
  const en = i18n({ languages: ['en'] });
  const left = [];
  for (const { text, file, line } of nativeTexts(SRC)) {
    const shown = text.replace(/\{\d+\}/g, '7');
    if (CJK.test(en.tr(shown))) left.push(`src/${file}:${line}: ${shown} -> ${en.tr(shown)}`);
  }
  assert.deepEqual(left, []);
});

test('native texts built from native parts translate part by part', () => {
  const en = i18n({ languages: ['en'] });
  const cases = [
    ['网络连接失败（连接失败：Connection refused），请检查网络后重试',
      'Network connection failed (Connection failed: Connection refused); check the network and retry'],
    ['引擎下载失败（下载失败：HTTP 404）。可以用「手动导入引擎」',
      'Engine download failed (Download failed: HTTP 404). You can use “Import engine manually”'],
    ['MCP 服务「files」没有连上：握手失败：连接断开了（MCP 服务可能已经退出，看看服务日志）',
      'The MCP service “files” is not connected: Handshake failed: The connection was lost (the MCP service may have exited; look at the service log)'],
    ['视频引擎中途退出了（退出码 0xC0000005）：显存或内存不够。可以换小一号的量化版本、缩短时长，关掉其他占显存的程序后再试。',
      'The video engine quit midway (exit code 0xC0000005): Not enough video memory or memory. Choose a smaller quantisation, shorten the duration, close other programs using video memory and try again.'],
    ['视频引擎中途退出了（被信号 SIGSEGV 终止）：显存或内存不够。可以换小一号的量化版本、缩短时长，关掉其他占显存的程序后再试。',
      'The video engine quit midway (ended by signal SIGSEGV): Not enough video memory or memory. Choose a smaller quantisation, shorten the duration, close other programs using video memory and try again.'],
    ['CPU 不支持这个引擎用到的指令集（比较老的 CPU）。可以改用 CPU 版引擎试试。（被信号 SIGILL 终止）',
      'The CPU lacks an instruction set this engine uses (an older CPU). Try the CPU build of the engine. (ended by signal SIGILL)'],
  ];
  for (const [zh, want] of cases) assert.equal(en.tr(zh), want, zh);
});

test('digit separators and prefixed character literals hide no text', () => {
  const src = `auto n = 1'000'000'000u;\nchar c = u8'x'; auto w = L'y';\nreturn Err("已删除 {}");\n`;
  assert.deepEqual(cppLiterals(src).map((l) => [l.line, l.text]), [[3, '已删除 {}']]);
});
