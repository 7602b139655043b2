// Pictures and videos made from the chat, in Chromium through the page host on the real native side:
// the image engine's double (quillark-fake-sd) and the real sd-server on its tiny model, the scripted
// OpenAI-compatible server as a remote provider (exact rewriting answers, recorded bodies), and the
// real llama-server (scripts/test-engine) as the local chat model that a job stops and the next
// message starts again.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ENGINE, VOCAB, WRITE_MODEL, writeModel, setEngine } from './run_fixture.mjs';
import { modelFile, pngBytes } from './image_fixture.mjs';
import { skip, cleanup, closeAll, imagePage, until, waitFor, toasts, commands, reopen, paste } from './image_page.mjs';
import { startScriptedServer, streamReply } from '../support/openai_server.mjs';

after(closeAll);

const chatMissing = (!ENGINE || !fs.existsSync(ENGINE) || !VOCAB || !WRITE_MODEL) && 'no llama-server (scripts/test-engine) or QUILLARK_WRITE_MODEL';

// The chat page of a fresh image home; `provider` makes the scripted server the chat's source.
async function chatPage({ provider = null, ...options } = {}) {
  const out = await imagePage({ page: 'image', ...options });
  const { p } = out;
  if (provider) {
    await p.evaluate(async (url) => {
      await invoke('api_save', { list: [{ id: 'scripted', name: 'Scripted', base_url: `${url}/v1`, key: 'sk-test', models: ['m'], model: 'm' }] });
      await loadApis();
      setSrc({ type: 'api', id: 'scripted', model: 'm' });
    }, provider.url);
  }
  await p.evaluate(() => {
    go('chat');
    // Every status the running answer shows, in order, and the texts it showed while generating.
    window.__stages = [];
    window.__generating = [];
    setInterval(() => {
      const el = [...document.querySelectorAll('.cm-answer')].at(-1);
      if (!el) return;
      if (window.__stages.at(-1) !== el.dataset.status) window.__stages.push(el.dataset.status);
      if (el.dataset.status === 'generating') window.__generating.push(el.textContent);
    }, 10);
  });
  return out;
}

async function send(p, words) {
  await p.fill('#msgInput', words);
  await p.press('#msgInput', 'Enter');
}

const mode = (p, kind) => p.click(`.composer [data-act="toggleChatMedia"][data-k="${kind}"]`);
const lastMedia = (p) => p.evaluate(() => JSON.parse(JSON.stringify(curChat().messages.filter((m) => m.media).at(-1))));
const answerDone = (p, ms = 30000) => until(p, () => !S.streaming && curChat().messages.at(-1).done, null, ms);
const stages = (p) => p.evaluate(() => window.__stages.slice());
const picture = (w, h) => ({ name: 'photo.png', type: 'image/png', bytes: pngBytes(w, h) });

async function withProvider() {
  const srv = await startScriptedServer({ key: 'sk-test', models: ['m'] });
  cleanup.push(() => srv.close());
  return srv;
}

test('picture mode through a remote provider: the rewriting body, the stages with step progress, the request, the works, the history line, a restart', { skip }, async () => {
  const srv = await withProvider();
  const { host, p } = await chatPage({
    provider: srv, models: ['z-image-turbo'], scenario: { image_size: 'asked', image_steps: 5, image_step_ms: 200 },
  });
  srv.reply(streamReply({ content: ['提示词： “a <b>red</b> fox in snow, ', 'portrait”'] }));
  await mode(p, 'image');
  assert.match(await p.evaluate(() => document.querySelector('#msgInput').placeholder), /描述你想要的画面/);
  await send(p, '画一只狐狸，竖屏，画 2 张');
  await answerDone(p);
  const media = (await lastMedia(p)).media;
  assert.equal(media.status, 'done');
  assert.deepEqual((await stages(p)).filter((s) => s !== 'prep'), ['prompt', 'loading', 'generating', 'done']);
  assert.ok((await p.evaluate(() => window.__generating)).some((t) => /第 \d\/5 步/.test(t)), 'step progress shown');
  // The rewriting request: the picture system lines, the cleaned request, 400 tokens at 0.6.
  const [rw] = srv.chats().map((c) => c.body);
  assert.deepEqual(rw.messages.map((m) => m.role), ['system', 'user']);
  assert.deepEqual(rw.messages[0].content.split('\n').map((l) => l.slice(0, 5)), ['你是画图提', '提示词用中', '如果用户要', '只输出提示']);
  assert.equal(rw.messages[1].content, '用户的需求：狐狸，竖屏');
  assert.deepEqual([rw.max_tokens, rw.temperature], [400, 0.6]);
  // The label and the quotes are gone; the request has the asked size and count, a random seed, no LoRAs.
  assert.equal(media.prompt, 'a <b>red</b> fox in snow, portrait');
  const [{ req }] = commands(host, 'generate_image');
  assert.deepEqual([req.width, req.height, req.count, req.seed, req.ref_image, req.strength], [768, 1344, 2, -1, null, 0.6]);
  assert.equal(req.loras, undefined);
  assert.equal(req.prompt, media.prompt);
  assert.equal(media.items.length, 2);
  for (const f of media.items) assert.equal(fs.readFileSync(f).readUInt32BE(16), 768);
  // The prompt shows as text; the works fill the grid and open the viewer.
  assert.equal(await p.evaluate(() => document.querySelector('.cm-prompt .pre').textContent), 'a <b>red</b> fox in snow, portrait');
  assert.equal(await p.evaluate(() => document.querySelectorAll('.cm-answer b').length), 0);
  await until(p, () => document.querySelectorAll('.cm-works img[src]').length === 2);
  assert.match(await p.evaluate(() => document.querySelector('.cm-meta').textContent), /768×1344.*在画图页调整.*复制提示词.*打开文件夹/);
  await p.click('.cm-works .gthumb:nth-child(1)');
  await until(p, () => document.querySelector('#viewer.on .vw-img')?.naturalWidth === 768);
  await p.keyboard.press('Escape');
  // The mode stays on until switched off; then an ordinary message carries the media answer's line.
  assert.equal(await p.evaluate(() => S.chatMedia), 'image');
  await mode(p, 'image');
  srv.reply(streamReply({ content: ['不客气'] }));
  await send(p, '谢谢');
  await answerDone(p);
  const next = srv.chats().at(-1).body.messages;
  assert.ok(next.some((m) => m.role === 'assistant' && m.content === '（已在本机生成图片，提示词：a <b>red</b> fox in snow, portrait）'), JSON.stringify(next));
  assert.equal(await p.evaluate(() => curChat().messages.at(-1).content), '不客气');
  assert.deepEqual(await toasts(p), []);
  // After a restart the answer is there as it ended.
  await reopen(p, 'chat');
  await until(p, () => document.querySelectorAll('.cm-answer[data-status="done"] .cm-works img[src]').length === 2);
});

test('the rewriting falls back: a stalled answer aborted at the limit, a follow-up joined to the last prompt, flux without a chat model', { skip }, async () => {
  const srv = await withProvider();
  const { home, host, p } = await chatPage({ provider: srv, models: ['z-image-turbo'] });
  await p.evaluate(() => {
    CHAT_MEDIA.TIMES.rewrite = 400;
  });
  await mode(p, 'image');
  srv.reply(streamReply({ content: ['a lighthouse at dusk'] }));
  await send(p, '画一座灯塔');
  await answerDone(p);
  // The previous prompt goes with the next request; a stalled answer is cut off and the words are joined.
  srv.reply({ status: 200, steps: [{ hold: 'never' }] });
  await send(p, '换成白天');
  await answerDone(p);
  const second = srv.chats()[1];
  assert.equal(second.body.messages[1].content, '上一次的提示词：a lighthouse at dusk\n\n用户的需求：换成白天');
  await waitFor(() => second.closed, 5000);
  assert.equal((await lastMedia(p)).media.prompt, 'a lighthouse at dusk，换成白天');
  assert.equal(commands(host, 'generate_image').length, 2);
  // A flux model and no usable source: the Chinese words as they are and the English tip; no request.
  const flux = path.join(home.models, 'image');
  modelFile(path.join(flux, 'flux1-schnell', 'flux1-schnell-q3_k.gguf'), 5312873376);
  for (const [f, size] of [['clip_l.safetensors', 246144152], ['t5xxl_fp16.safetensors', 9787841024]]) modelFile(path.join(flux, 'common', f), size);
  await p.evaluate(() => {
    setSrc({ type: 'local' });
    imgForm('image').model = 'flux1-schnell|Q3_K';
  });
  await send(p, '画一只猫');
  await answerDone(p);
  const media = (await lastMedia(p)).media;
  assert.equal(media.prompt, '猫');
  assert.match(media.note, /^FLUX\.1 schnell 对英文提示词效果最好；先启动一个对话模型可以自动翻译。$/);
  assert.equal(srv.chats().length, 2);
  assert.equal(commands(host, 'generate_image').at(-1).req.prompt, '猫');
});

test('edits: an attached picture with an editing model, a redraw with an ordinary one, no picture; a video from a picture', { skip }, async () => {
  const { home, host, p } = await chatPage({ models: ['z-image-turbo', 'qwen-image-edit', 'wan2.1-t2v-1.3b'] });
  await p.evaluate(() => {
    imgForm('image').negative = 'blurry';
    imgForm('video').negative = ' dark ';
  });
  // No picture at all: the error text, no job.
  await mode(p, 'image');
  await send(p, '/改图 把背景换成海边');
  await answerDone(p);
  assert.equal((await lastMedia(p)).media.error, '没找到要修改的图片：请把图片拖进输入框，再说怎么改');
  // A pasted picture: the editing model, the instruction as the words, a prepared reference, count 1.
  await paste(p, [picture(400, 200)], '#msgInput');
  await until(p, () => S.pending.length === 1);
  await send(p, '这张图是什么');
  await answerDone(p);
  let md = (await lastMedia(p)).media;
  assert.deepEqual([md.status, md.mode, md.prompt, md.w, md.h, md.count], ['done', 'edit', '这张图是什么', 1456, 720, 1]);
  assert.match(md.model, /^Qwen-Image-Edit 改图 · Q2_K$/);
  let { req } = commands(host, 'generate_image').at(-1);
  assert.deepEqual([req.width, req.height, req.count, req.negative_prompt], [1456, 720, 1, '']);
  assert.match(req.ref_image, /^data:image\/jpeg;base64,/);
  assert.equal(await p.evaluate(() => document.querySelector('.cm-prompt summary').textContent), '修改指令');
  assert.match(await p.evaluate(() => document.querySelector('.cm-src img').src), /^data:image\/jpeg;base64,/);
  // A follow-up edits the picture just made; without an editing model it is a redraw at 0.6.
  fs.rmSync(path.join(home.models, 'image', 'qwen-image-edit'), { recursive: true, force: true });
  await send(p, '把背景换成海边');
  await answerDone(p);
  md = (await lastMedia(p)).media;
  assert.deepEqual([md.status, md.mode], ['done', 'redraw']);
  assert.match(md.note, /^还没有改图模型，这次是在原图基础上重画，细节会有变化。想只改你说的地方/);
  ({ req } = commands(host, 'generate_image').at(-1));
  assert.deepEqual([req.strength, req.count, req.negative_prompt], [0.6, 1, '']);
  assert.match(req.ref_image, /^data:image\/jpeg;base64,/);
  // A video from a picture with a model that cannot start from one: the note, the words alone.
  await mode(p, 'video');
  await paste(p, [picture(64, 64)], '#msgInput');
  await until(p, () => S.pending.length === 1);
  await send(p, '让它动起来，8 秒');
  await answerDone(p);
  md = (await lastMedia(p)).media;
  assert.equal(md.status, 'done');
  assert.match(md.note, /^已下载的视频模型不支持参考图片/);
  ({ req } = commands(host, 'generate_video').at(-1));
  assert.deepEqual([req.width, req.height, req.frames, req.init_image, req.negative_prompt, req.seed], [832, 480, 129, null, 'dark', -1]);
});

test('a video from a picture with a model that can start from one: the fitted first frame', { skip }, async () => {
  const { host, p } = await chatPage({ models: ['wan2.1-t2v-1.3b', 'wan2.2-ti2v-5b'] });
  await mode(p, 'video');
  await paste(p, [picture(100, 300)], '#msgInput');
  await until(p, () => S.pending.length === 1);
  await send(p, '竖屏，帮我写个视频脚本');
  await answerDone(p);
  const md = (await lastMedia(p)).media;
  assert.deepEqual([md.status, md.kind, md.w, md.h, md.secs, md.note], ['done', 'video', 480, 832, 2, '']);
  assert.match(md.model, /^Wan2\.2 视频 5B/);
  const { req } = commands(host, 'generate_video').at(-1);
  assert.deepEqual([req.width, req.height, req.frames], [480, 832, 49]);
  assert.match(req.init_image, /^data:image\/jpeg;base64,/);
  assert.deepEqual(await p.evaluate((src) => new Promise((ok) => {
    const img = new Image();
    img.onload = () => ok([img.naturalWidth, img.naturalHeight]);
    img.src = src;
  }), req.init_image), [480, 832]);
});

test('stop in each stage ends "已停止"; no engine or no model; a page job refuses the chat and the chat refuses a page', { skip }, async () => {
  const srv = await withProvider();
  const { home, host, p } = await chatPage({ provider: srv, models: ['z-image-turbo', 'wan2.1-t2v-1.3b'] });
  await mode(p, 'image');
  const stop = () => p.click('.composer .send.stop');
  // While the prompt is written: a page job is refused, the stop waits for the rewriting, nothing loads.
  srv.reply({ status: 200, steps: [{ hold: 'prompt' }, { data: 'data: {"choices":[{"delta":{"content":"a cat"}}]}\n\n' }, { data: 'data: [DONE]\n\n' }] });
  await send(p, '画一只猫');
  await srv.waitChats(1);
  assert.equal(await p.evaluate(() => S.img.busy), 'prep');
  await p.evaluate(() => {
    imgForm('image').prompt = 'a page job';
    go('image');
  });
  assert.equal(await p.evaluate(() => document.querySelector('#imgGo').textContent), '停止');
  await p.evaluate(() => actions.generateImage());
  assert.equal(await p.evaluate(() => S.img.busy), 'prep');
  await p.evaluate(() => go('chat'));
  await stop();
  srv.release('prompt');
  await answerDone(p);
  assert.equal((await lastMedia(p)).media.status, 'cancelled');
  assert.equal(commands(host, 'start_image').length, 0);
  assert.equal(commands(host, 'generate_image').length, 0);
  assert.match(await p.evaluate(() => document.querySelector('.cm-answer[data-status="cancelled"]').textContent), /已停止/);
  // While the model loads: the engine stops.
  home.scenario({ startup: [{ sleep_ms: 60000 }, { listen: true }] });
  await send(p, '画一只猫');
  await until(p, () => window.__stages.at(-1) === 'loading');
  await waitFor(() => home.starts().length > 0);
  await stop();
  await answerDone(p);
  assert.equal((await lastMedia(p)).media.status, 'cancelled');
  assert.ok(commands(host, 'stop_image').length >= 1);
  // While a picture is drawn: the engine stops.
  home.scenario({ image_steps: 50, image_step_ms: 200 });
  await send(p, '画一只猫');
  await until(p, () => window.__stages.at(-1) === 'generating', null, 60000);
  const stopsBefore = commands(host, 'stop_image').length;
  await stop();
  await answerDone(p);
  assert.equal((await lastMedia(p)).media.status, 'cancelled');
  assert.equal(commands(host, 'stop_image').length, stopsBefore + 1);
  // While a video is made: the job is cancelled.
  home.scenario({ video_jobs: [{ end: 'hang' }] });
  await mode(p, 'video');
  await send(p, '海浪');
  await until(p, () => window.__stages.at(-1) === 'generating', null, 60000);
  await stop();
  await answerDone(p);
  assert.equal((await lastMedia(p)).media.status, 'cancelled');
  assert.equal(commands(host, 'cancel_video').length, 1);
  // A page job running: the chat's job is refused with the page's name.
  await p.evaluate(() => IMG_JOB.jobClaim('video', null));
  await send(p, '海浪');
  await answerDone(p);
  assert.equal((await lastMedia(p)).media.error, '「视频」页正在生成，等它完成再试');
  await p.evaluate(() => IMG_JOB.jobStop());
  // No model of the kind, then no engine: "nomodel" and the card.
  await mode(p, 'image');
  fs.rmSync(path.join(home.models, 'image', 'z-image-turbo'), { recursive: true, force: true });
  await send(p, '画一只猫');
  await answerDone(p);
  assert.equal((await lastMedia(p)).media.status, 'nomodel');
  assert.match(await p.evaluate(() => document.querySelector('.cm-answer[data-status="nomodel"]').textContent), /^还没有画图模型。下载一个就能直接在对话里画图了/);
  fs.rmSync(path.join(home.data, 'engines', 'sd', 'engine.json'));
  await send(p, '画一只猫');
  await answerDone(p);
  const shown = await p.evaluate(() => [...document.querySelectorAll('.cm-answer[data-status="nomodel"]')].at(-1).textContent);
  assert.match(shown, /还没有画图模型，也还没装画图引擎。/);
  assert.match(shown, /先安装画图 \/ 视频引擎/);
  assert.deepEqual(await toasts(p), []);
});

test('an answer stored while its job ran comes back "cancelled"; hostile words stay text', { skip }, async () => {
  const { p } = await chatPage({ models: ['z-image-turbo'] });
  await p.evaluate(() => {
    window.__canary = 0;
    const chat = newChat();
    chat.messages.push({ role: 'user', content: '<img src=x onerror="window.__canary=1">' },
      { role: 'assistant', content: '', done: false, media: { kind: 'image', mode: '', status: 'generating', prompt: '<img src=x onerror="window.__canary=1">', items: [], note: '', error: '', srcThumb: 'javascript:alert(1)', w: 1024, h: 1024 } },
      { role: 'assistant', content: '', done: true, media: { kind: 'image', mode: '', status: 'error', prompt: 'p', items: [], note: '', error: '<img src=x onerror="window.__canary=1">', srcThumb: '', w: 0, h: 0 } });
    saveChats();
  });
  await reopen(p, 'chat');
  const stored = (await p.evaluate(() => JSON.parse(localStorage.getItem('chats')))).find((c) => c.messages.length === 3);
  assert.deepEqual(stored.messages.slice(1).map((m) => [m.media.status, m.done]), [['cancelled', true], ['error', true]]);
  assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('.cm-answer')].map((e) => e.dataset.status)), ['cancelled', 'error']);
  assert.equal(await p.evaluate(() => document.querySelectorAll('.cm-answer img, .msg img[src="x"]').length), 0);
  assert.match(await p.evaluate(() => document.querySelector('.cm-answer[data-status="error"]').textContent), /<img src=x onerror=/);
  await p.waitForTimeout(200);
  assert.equal(await p.evaluate(() => window.__canary ?? 0), 0);
});

// The picture comes from the double: the chat always asks for 1K sizes, which the real sd-server's tiny
// model does not finish on a shared processor within the test's time.
test('the real llama-server as the chat model: stopped for a picture, started again by the next message, which it answers', { skip: skip || chatMissing }, async () => {
  const { home, host, p } = await chatPage({ models: ['z-image-turbo'] });
  setEngine(home.data, { server_path: ENGINE });
  const model = writeModel(path.join(home.models, 'owner__tiny', 'tiny-F32.gguf'));
  await p.evaluate((m) => invoke('start_model', { path: m }), model);
  await until(p, () => S.server.running && S.server.ready, null, 60000);
  // Short answers from the tiny model.
  await p.evaluate(() => {
    store.set('chatCfg', { system: '', params: { max_tokens: 8 } });
  });
  await mode(p, 'image');
  await send(p, '画一只猫');
  await answerDone(p, 120000);
  const md = (await lastMedia(p)).media;
  assert.equal(md.status, 'done', md.error);
  assert.deepEqual((await stages(p)).filter((s) => s !== 'prep'), ['prompt', 'loading', 'generating', 'done']);
  assert.match(md.note, /^对话模型已暂停，把显存让给画图模型；直接发下一条消息会自动重新启动。$/);
  assert.equal((await host.native('server_status', {})).running, false);
  assert.equal(await p.evaluate(() => S.pausedChat), model);
  await until(p, () => document.querySelector('.cm-works img[src]')?.naturalWidth > 0, null, 30000);
  // The next ordinary message brings the model back and is answered by it.
  await mode(p, 'image');
  assert.match(await p.evaluate(() => document.querySelector('#msgInput').placeholder), /^对话模型已暂停（显存让给了画图）/);
  await send(p, 'hello');
  await until(p, () => window.__toasts.includes('正在重新启动对话模型…'), null, 30000);
  await until(p, () => !S.streaming && curChat().messages.at(-1).role === 'assistant' && !curChat().messages.at(-1).media && curChat().messages.at(-1).done, null, 120000);
  assert.equal(await p.evaluate(() => S.pausedChat), null);
  assert.equal((await host.native('server_status', {})).model_path, model);
  assert.ok(await p.evaluate(() => curChat().messages.at(-1).content.length > 0));
  // With a remote provider as the source the running local model is paused all the same, and the note
  // says the chat goes on; the provider writes the prompt.
  const srv = await withProvider();
  srv.reply(streamReply({ content: ['a tabby cat'] }));
  await p.evaluate(async (url) => {
    await invoke('api_save', { list: [{ id: 'scripted', name: 'Scripted', base_url: `${url}/v1`, key: 'sk-test', models: ['m'], model: 'm' }] });
    await loadApis();
    setSrc({ type: 'api', id: 'scripted', model: 'm' });
  }, srv.url);
  await mode(p, 'image');
  await send(p, '再画一只猫');
  await answerDone(p, 120000);
  const remote = (await lastMedia(p)).media;
  assert.deepEqual([remote.status, remote.prompt], ['done', 'a tabby cat']);
  assert.equal(remote.note, '本地对话模型已暂停，把显存让给画图模型（现在对话用的是第三方 API，不受影响）。');
  assert.equal((await host.native('server_status', {})).running, false);
  await reopen(p, 'chat');
  await until(p, () => document.querySelector('.cm-answer[data-status="done"] .cm-works img[src]'));
});
