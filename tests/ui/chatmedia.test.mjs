// The chat's picture and video requests, their pure rules (ui/chatmedia/rules.js, loaded with the
// image pages' rules into a vm context), as tables. The chat's jobs themselves run in Chromium
// (tests/ui/browser/chatmedia.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import vm from 'node:vm';
import { UI, load, evaluate } from './harness.mjs';

const ctx = vm.createContext({ provides: () => {} });
load(ctx, path.join(UI, 'imagegen/rules.js'));
load(ctx, path.join(UI, 'chatmedia/rules.js'));
const C = evaluate(ctx, 'CHAT_MEDIA_RULES');

const PIC = [{ kind: 'image', name: 'a.png' }];
const DOC = [{ kind: 'doc', name: 'a.txt' }];

test('detectMediaIntent: commands, questions, documents, video and picture phrases, edits', () => {
  const cases = [
    // [text, attachments, last answer was a picture, answer]
    ['/改图 把天空变红', [], false, 'edit'],
    ['/EDIT', [], false, 'edit'],
    ['/改 加个帽子', [], false, 'edit'],
    ['/画 一只猫', [], false, 'image'],
    ['/Image cat', [], false, 'image'],
    ['/视频 海浪', [], false, 'video'],
    ['/video', [], false, 'video'],
    ['/画猫', [], false, ''], // no blank after it: no command, and "画" without a count word is no phrase
    ['', [], false, ''],
    ['   ', [], false, ''],
    [`画一只猫${'。'.repeat(296)}`, [], false, 'image'], // 300 characters exactly: still read
    [`画一只猫${'。'.repeat(297)}`, [], false, ''], // 301 characters
    ['你能画画吗？', [], false, ''],
    ['可以生成视频吗', [], false, ''],
    ['能画一只猫吗?', [], false, ''],
    ['画一只猫', DOC, false, ''],
    ['生成一段海浪的视频', [], false, 'video'],
    ['帮我做个短片', [], false, 'video'],
    ['帮我写个视频脚本', [], false, ''],
    ['把它变成动画', PIC, false, 'video'],
    ['让照片动起来', [], false, 'video'],
    ['动起来', [], false, 'video'],
    ['生成一二三四五六七八九十一二三四视频', [], false, 'video'], // 14 characters between
    ['生成一二三四五六七八九十一二三四五视频', [], false, ''], // 15
    ['生成一二三四五六七八九十一二🌊视频', [], false, 'video'], // 12 + an emoji (2 units) = 14
    ['生成一二三四五六七八九十一二三🌊视频', [], false, ''], // 13 + 2 = 15
    ['生成一段海浪，视频', [], false, ''],
    ['生成一段海浪\n视频', [], false, ''],
    ['把背景换成海边', PIC, false, 'edit'],
    ['这张图是什么', PIC, false, ''],
    ['把背景换成海边吗', PIC, false, ''],
    ['好看', PIC, false, ''],
    ['把背景换成海边', [], true, 'edit'],
    ['把背景换成海边', [], false, ''],
    ['再画一张', [], true, 'image'],
    ['请再画一只', [], true, ''], // two words before "画" and no picture word: no phrase
    ['再画一张，背景换成蓝色', [], true, 'image'],
    ['把这张图的背景换掉', [], true, ''], // a picture stop word
    [`把背景换成海边${'啊'.repeat(73)}`, [], true, 'edit'], // 80 characters
    [`把背景换成海边${'啊'.repeat(74)}`, [], true, ''], // 81: not a follow-up, and no phrase
    ['画面很好看', [], false, ''],
    ['画个流程图', [], false, ''],
    ['画一只猫', [], false, 'image'],
    ['帮我画个头像', [], false, 'image'],
    ['我想要一张海边的壁纸，帮我生成一下那张图', [], false, 'image'],
    ['给我设计一个 LOGO', [], false, 'image'],
    ['画家的作品', [], false, ''],
    ['用 python 画个图', [], false, ''],
    ['draw me a cat', [], false, 'image'],
    ['  Draw a dog', [], false, 'image'],
    ['drawing a cat', [], false, ''],
    ['generate a logo', [], false, 'image'],
    ['Please create three posters for my shop', [], false, 'image'],
    ['generate it. image', [], false, ''],
    ['what is a picture', [], false, ''],
  ];
  for (const [text, atts, last, want] of cases) assert.equal(C.detectMediaIntent(text, atts, last), want, JSON.stringify([text, last]));
});

test('lastChatImage and lastMediaPrompt walk back from the newest message', () => {
  const pic = (status, items = ['/w/a.png', '/w/b.png'], kind = 'image', prompt = 'p') => ({ role: 'assistant', content: '', media: { kind, status, items, prompt } });
  const u = { role: 'user', content: 'x' };
  const cases = [
    // [messages, lastChatImage]
    [[u, pic('done')], '/w/a.png'],
    [[pic('done'), u, u], '/w/a.png'],
    [[pic('done'), { role: 'assistant', content: 'text' }, u], ''],
    [[pic('done'), { role: 'assistant', content: '' }, u], '/w/a.png'],
    [[pic('done'), pic('error')], ''],
    [[pic('done'), pic('done', [], 'image')], ''],
    [[pic('done', ['/w/v.webm'], 'video')], ''],
    [[u], ''],
    [[], ''],
  ];
  for (const [messages, want] of cases) assert.equal(C.lastChatImage({ messages }), want, JSON.stringify(messages));
  const chat = { messages: [pic('done', [], 'image', 'cat'), pic('done', [], 'video', 'waves'), pic('error', [], 'image', ''), u] };
  assert.equal(C.lastMediaPrompt(chat), 'waves');
  assert.equal(C.lastMediaPrompt(chat, 'image'), 'cat');
  assert.equal(C.lastMediaPrompt({ messages: [u] }, 'image'), '');
});

test('stripCmd takes off a leading command and its blanks only', () => {
  const cases = [
    ['/画 一只猫', '一只猫'], ['/IMG   a cat ', 'a cat'], ['/改图\n换背景', '换背景'], ['/视频', ''], ['/video clip', 'clip'],
    ['  /draw x', 'x'], ['/imagex cat', '/imagex cat'], ['画 /画 猫', '画 /画 猫'], ['/改', ''], ['/edit it', 'it'],
  ];
  for (const [text, want] of cases) assert.equal(C.stripCmd(text), want, text);
});

test('the rewriting: request cleaning, the join rule, the messages and the answer cleaning', () => {
  const requests = [
    ['画一只猫，竖屏，画 4 张', '猫，竖屏'],
    ['生成一段 8 秒的竖屏视频：海浪', '竖屏视频：海浪'],
    ['帮我画两张海报', '帮我海报'],
    ['/画 画一张', '画一张'], // nothing left: the words after the command
    ['/画 画一张图', '图'],
    ['请你帮我生成一张图片：雪山', '请你帮我图片：雪山'], // the count phrase takes "生成" with it
    ['麻烦给我绘制个图：雪山', '雪山'],
    ['来三个版本，海边日落', '海边日落'],
  ];
  for (const [text, want] of requests) assert.equal(C.mediaRequest(text), want, text);

  const joins = [
    ['换成蓝色', 'cat', false, 'cat，换成蓝色'], ['背景再亮一点', 'cat', false, 'cat，背景再亮一点'],
    ['一只狗', 'cat', false, '一只狗'], ['一只狗', 'cat', true, 'cat，一只狗'], ['换成蓝色', '', false, '换成蓝色'],
  ];
  for (const [req, prev, join, want] of joins) assert.equal(C.fallbackPrompt(req, prev, join), want, req);

  const [sys, user] = C.rewriteMessages('image', '猫', 'a dog', true, false);
  assert.deepEqual(sys.content.split('\n').map((l) => l.slice(0, 6)), ['你是画图提示', '提示词必须用', '如果用户要的', '只输出提示词']);
  assert.equal(user.content, '上一次的提示词：a dog\n\n用户的需求：猫');
  const [vsys] = C.rewriteMessages('video', '海浪', '', false, false);
  assert.match(vsys.content, /^你是视频生成提示词助手。[^\n]*\n提示词用中文。\n/);
  const [esys, euser] = C.rewriteMessages('image', '换背景', 'ignored', false, true);
  assert.deepEqual(esys.content.split('\n').map((l) => l.slice(0, 6)), ['你是图片编辑', '指令用中文。', '用户要求图里']);
  assert.equal(euser.content, '用户的需求：换背景');

  const answers = [
    ['提示词：一只猫', '一只猫'], ['Prompt:  "a cat on a roof"', 'a cat on a roof'], ['编辑指令： 「把背景换成海边」', '把背景换成海边'],
    ['INSTRUCTION: make it red', 'make it red'], ['“一只猫”', '一只猫'], ['"quoted" inside "too"', 'quoted" inside "too'],
    ['猫', ''], ['猫猫', '猫猫'], ['x'.repeat(1499), 'x'.repeat(1499)], ['x'.repeat(1500), ''], ['', ''], ['提示词：', ''],
  ];
  for (const [answer, want] of answers) assert.equal(C.cleanAnswer(answer), want, answer.slice(0, 30));
});

test('mediaOptions: ratio words, counts, video rows, seconds and frames', () => {
  const pictures = [
    // [text, form, w×h key count]
    ['一只猫', { size: '4:3' }, '1152×896 4:3 1'],
    ['一只猫', { size: '3:4', res: '4K' }, '896×1152 3:4 1'], // 1K base whatever the resolution
    ['竖屏的猫', {}, '768×1344 9:16 1'], ['9比16', {}, '768×1344 9:16 1'], ['9：16', {}, '768×1344 9:16 1'],
    ['手机壁纸', {}, '768×1344 9:16 1'], ['BANNER 图', {}, '1344×768 16:9 1'], ['16:9 风景', {}, '1344×768 16:9 1'],
    ['海报', { size: '1:1' }, '896×1152 3:4 1'], ['4:3', {}, '1152×896 4:3 1'], ['Logo 设计', { size: '16:9' }, '1024×1024 1:1 1'],
    ['头像', { size: '16:9' }, '1024×1024 1:1 1'], ['竖屏海报', {}, '768×1344 9:16 1'],
    ['画 4 张', {}, '1024×1024 1:1 4'], ['几张猫', {}, '1024×1024 1:1 2'], ['两幅', {}, '1024×1024 1:1 2'],
    ['三个版本', {}, '1024×1024 1:1 3'], ['四种风格', {}, '1024×1024 1:1 4'], ['一张', {}, '1024×1024 1:1 1'],
    ['5 张', {}, '1024×1024 1:1 1'], ['画一只猫，竖屏，画 4 张', {}, '768×1344 9:16 4'], ['帮我画两张海报', {}, '896×1152 3:4 2'],
  ];
  for (const [text, form, want] of pictures) {
    const o = C.mediaOptions('image', text, {}, form);
    assert.equal(`${o.w}×${o.h} ${o.key} ${o.count}`, want, text);
  }
  const videos = [
    // [text, model, form, w×h secs frames]
    ['海浪', {}, {}, '832×480 2 33'],
    ['海浪', { fps: 24 }, { size: '竖屏 480P', secs: 5 }, '480×832 5 121'],
    ['海浪', {}, { size: '竖屏 720P' }, '832×480 2 33'], // 720P rows need hd
    ['海浪', { hd: true }, { size: '竖屏 720P' }, '704×1280 2 33'],
    ['720 海浪', {}, {}, '832×480 2 33'],
    ['720 海浪', { hd: true }, {}, '1280×704 2 33'],
    ['高清竖屏', { hd: true }, {}, '704×1280 2 33'],
    ['抖音', { hd: true }, {}, '480×832 2 33'],
    ['横版', {}, { size: '竖屏 480P' }, '832×480 2 33'],
    ['生成一段 8 秒的竖屏视频：海浪', {}, {}, '480×832 8 129'],
    ['8 秒', { fps: 24 }, {}, '832×480 8 193'],
    ['30秒', {}, {}, '832×480 20 321'],
    ['9:16', {}, {}, '480×832 2 33'],
  ];
  for (const [text, model, form, want] of videos) {
    const o = C.mediaOptions('video', text, model, form);
    assert.equal(`${o.w}×${o.h} ${o.secs} ${o.frames}`, want, text);
  }
});

test('saveTarget: a folder, a name, several works, the real extension', () => {
  const cases = [
    // [save_to, file name, extension, index, count, target]
    ['media/intro.mp4', 'Quillark_1.webm', 'webm', 0, 1, 'media/intro.webm'],
    ['assets/', 'Quillark_1_0.png', 'png', 0, 1, 'assets/Quillark_1_0.png'],
    ['assets', 'Quillark_1_0.png', 'png', 0, 1, 'assets/Quillark_1_0.png'],
    ['assets\\', 'Quillark_1_0.png', 'png', 0, 1, 'assets\\Quillark_1_0.png'],
    ['assets/hero.png', 'Quillark_1_0.png', 'png', 0, 2, 'assets/hero-1.png'],
    ['assets/hero.png', 'Quillark_1_1.png', 'png', 1, 2, 'assets/hero-2.png'],
    ['out/pic.jpg', 'Quillark_1_0.png', 'png', 0, 1, 'out/pic.png'],
    ['assets/v1.2', 'Quillark_1_0.png', 'png', 0, 1, 'assets/v1.2/Quillark_1_0.png'],
    [' pic.jpeg ', 'Quillark_1_0.png', 'png', 0, 1, 'pic.png'],
  ];
  for (const [to, name, ext, i, n, want] of cases) assert.equal(C.saveTarget(to, name, ext, i, n), want, `${to} ${i}/${n}`);
});
