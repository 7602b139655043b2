// The chat's picture and video jobs: with the composer's 画图 or 视频 mode on (`S.chatMedia`), the send
// path hands each message with text to `sendMediaMessage`, which answers with a media message (an
// assistant message with a `media` record, drawn by ui/chatmedia/answer.js) that goes through
// "prep" → "prompt" → "loading" → "generating" → "done" (or "nomodel", "cancelled", "error").
//
// The job claims the interface's one job (IMG_JOB) where it has checked that no page job runs, so a
// page, the canvas or another starter cannot begin while the prompt is rewritten; its last step runs
// on every way out, throws included, and releases only its own claim. Starting the image engine stops
// the local chat model: its path is kept in `S.pausedChat`, and `resumePausedChat` brings it back
// before the next ordinary message. The prompt rewriting asks the chat's model source, is aborted after
// `CHAT_MEDIA.TIMES.rewrite` and falls back to the user's own words on any failure.
//
// Offers: sendMediaMessage(kind, text), stopChatMedia(), resumePausedChat(), chatMediaKind(text) (the
// kind a message in the current mode asks for); the action `toggleChatMedia`; in its namespace
// CHAT_MEDIA: TIMES (the waits, changeable by tests), rewriteMediaPrompt, and the engine's requests
// and their run, which the agent's media tools (ui/chatmedia/agent.js) share: pictureRequest,
// videoRequest, firstFrameData, formNegative, generate.
const CHAT_MEDIA = (() => {
  const C = CHAT_MEDIA_RULES;
  const R = IMG_RULES;
  const J = IMG_JOB;
  const P = IMG_PAGE;

  const TIMES = {
    rewrite: 40000, // the prompt rewriting's request is aborted after this
    redraw: 1000, // the running answer's redraw
  };
  const ERROR_LINES = 6;
  const SOURCE_THUMB = 240;
  const NO_PICTURE = '没找到要修改的图片：请把图片拖进输入框，再说怎么改';

  S.chatMedia = '';
  if (S.pausedChat === undefined) S.pausedChat = null;

  // A media answer stored before its job ended (a save during the job, then a close) has no job any
  // more: it is cancelled, and stored so.
  function settleStoredAnswers() {
    let settled = false;
    for (const chat of S.chat.chats) {
      for (const m of chat.messages) {
        if (m.role === 'assistant' && m.media && !['done', 'nomodel', 'cancelled', 'error'].includes(m.media.status)) {
          m.media.status = 'cancelled';
          m.done = true;
          settled = true;
        }
      }
    }
    if (settled) saveChats();
  }

  // ---- The kind of a request ----

  function chatMediaKind(text) {
    if (S.chatMedia !== 'image') return S.chatMedia;
    const chat = curChat();
    const pending = S.pending || [];
    const intent = C.detectMediaIntent(text, pending, !!(chat && C.lastChatImage(chat)));
    return intent === 'edit' || pending.some((a) => a.kind === 'image') ? 'edit' : 'image';
  }

  // ---- Prompt rewriting ----

  // The prompt for the engine: the chat model's rewriting of the request, or the user's own words when
  // the source cannot answer, the request fails, times out or answers nothing usable. `usable` tells
  // whether a model was asked.
  async function rewriteMediaPrompt(kind, text, previous, english, edit, join) {
    const request = C.mediaRequest(text);
    const prev = edit ? '' : previous;
    const fallback = edit ? C.stripCmd(text) : C.fallbackPrompt(request, prev, join);
    if (!srcReady()) return { prompt: fallback, usable: false };
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), TIMES.rewrite);
    try {
      const answer = await llmComplete(C.rewriteMessages(kind, request, prev, english, edit), { maxTokens: 400, temperature: 0.6, signal: abort.signal });
      return { prompt: C.cleanAnswer(answer) || fallback, usable: true };
    } catch (e) {
      return { prompt: fallback, usable: true };
    } finally {
      clearTimeout(timer);
    }
  }

  // ---- Model choice ----

  // The model and quantisation a chat job uses ({m, q, key}), or null; `redraw` when an edit has to
  // be done by redrawing with an ordinary model.
  function chooseModel(kind, edit) {
    const models = installedImageModels(kind);
    const formKey = imgForm(kind).model;
    const plain = models.filter((x) => !x.m.edit_only);
    const ordinary = () => plain.find((x) => x.key === formKey) || plain[0] || null;
    if (!edit) return { pick: ordinary(), redraw: false };
    const st = S.img.status || {};
    const editing = models.filter((x) => x.m.edit);
    const pick = editing.find((x) => st.running && x.m.id === st.model && x.q.quant === st.quant) ||
      editing.find((x) => x.key === formKey) || editing.find((x) => x.m.id === 'qwen-image-edit') || editing[0];
    return pick ? { pick, redraw: false } : { pick: ordinary(), redraw: true };
  }

  // ---- The job ----

  async function pictureData(att) {
    const got = await fullSrc(att);
    return got ? got.src : '';
  }

  async function sourcePicture(att, path) {
    if (att) return pictureData(att);
    if (!path) return '';
    try {
      return String((await invoke('read_image', { path })) || '');
    } catch (e) {
      return '';
    }
  }

  function scrollToEnd(chat) {
    const msgs = $('#msgs');
    if (msgs && curThread() === chat) msgs.scrollTop = msgs.scrollHeight;
  }

  function busyText() {
    return `「${R.KIND_WORD[S.img.busyKind] || '画图'}」页正在生成，等它完成再试`;
  }

  async function sendMediaMessage(kind, text) {
    const edit = kind === 'edit';
    const mkind = kind === 'video' ? 'video' : 'image';
    const chat = curChat() || newChat();
    const attachments = S.pending.splice(0);
    const picture = attachments.find((a) => a.kind === 'image') || null;
    const lastPath = edit && !picture ? C.lastChatImage(chat) : '';
    chat.messages.push({ role: 'user', content: text, attachments });
    if (chat.messages.length === 1) chat.title = [...(C.stripCmd(text) || (edit ? '改图' : R.KIND_WORD[mkind]))].slice(0, 24).join('');
    const box = $('#msgInput');
    if (box) {
      box.value = '';
      box.dispatchEvent(new Event('input', { bubbles: true }));
    }
    const media = {
      kind: mkind, mode: edit ? 'edit' : '', status: 'prep', prompt: '', model: '', items: [], note: '', error: '', srcThumb: '',
      w: 0, h: 0, secs: 0, count: 0, secsUsed: 0, t0: 0,
    };
    const ai = { role: 'assistant', content: '', done: false, media };
    chat.messages.push(ai);
    const mi = chat.messages.length - 1;
    const abort = new AbortController();
    S.img.chatJob = { chatId: chat.id, mi };
    S.streaming = true;
    S.abort = abort;
    render();
    scrollToEnd(chat);
    const timer = setInterval(() => {
      chatJobRefresh();
      refreshImgStatus();
    }, TIMES.redraw);
    const job = { media, abort, claim: null, notes: [] };
    try {
      await runJob(job, { chat, edit, mkind, text, picture, lastPath });
    } catch (e) {
      const stopped = abort.signal.aborted || (job.claim && job.claim.stopped);
      media.status = stopped ? 'cancelled' : 'error';
      if (!stopped) media.error = R.firstLines(errText(e), ERROR_LINES);
    } finally {
      clearInterval(timer);
      media.note = job.notes.join('\n');
      J.jobRelease(job.claim);
      S.img.chatJob = null;
      try {
        S.img.status = (await invoke('image_status', {})) || {};
      } catch (e) {
        S.img.status = {};
      }
      try {
        S.server = await invoke('server_status', {});
      } catch (e) {
        // The old status stays.
      }
      ai.done = true;
      if (S.abort === abort) S.abort = null;
      S.streaming = false;
      saveChats();
      render();
      scrollToEnd(chat);
    }
  }

  // Thrown where a stop asked for meanwhile ends the job.
  const STOPPED = new Error('已停止');

  function redraw(media, status) {
    media.status = status;
    chatJobRefresh();
  }

  async function runJob(job, { chat, edit, mkind, text, picture, lastPath }) {
    const { media, abort, notes } = job;
    await loadImageData(true);
    let src = '';
    if (edit) {
      src = await sourcePicture(picture, lastPath);
      if (!src) throw new Error(NO_PICTURE);
      media.srcThumb = await makeThumb(src, SOURCE_THUMB);
    }
    const { pick, redraw: redrawing } = chooseModel(mkind, edit);
    if (!S.img.engine || !pick) {
      media.status = 'nomodel';
      return;
    }
    job.claim = S.img.busy ? null : J.jobClaim(mkind, null);
    if (!job.claim) throw new Error(busyText());
    changed('img');
    let { m, q } = pick;
    if (redrawing) {
      media.mode = 'redraw';
      notes.push(`还没有改图模型，这次是在原图基础上重画，细节会有变化。${EDIT_MODEL_HINT}。`);
    }
    let firstFrame = mkind === 'video' ? picture : null;
    if (firstFrame && !m.i2v) {
      const able = installedImageModels('video').find((x) => x.m.i2v);
      if (able) ({ m, q } = able);
      else {
        notes.push('已下载的视频模型不支持参考图片，这次只按文字生成（Wan2.2、LTX-2.3、MiniMax-H3 都支持让图片动起来）。');
        firstFrame = null;
      }
    }
    media.model = `${m.name} · ${qName(q.quant)}`;
    redraw(media, 'prompt');
    const previous = media.mode === 'redraw' ? ((recByPath(lastPath) || {}).prompt || '') : C.lastMediaPrompt(chat, mkind);
    const english = String(m.id).startsWith('flux');
    const rewritten = await rewriteMediaPrompt(mkind, text, previous, english, media.mode === 'edit', media.mode === 'redraw');
    media.prompt = rewritten.prompt;
    if (english && !rewritten.usable && /[\u4e00-\u9fff]/.test(media.prompt)) {
      notes.push(`${m.name} 对英文${media.mode === 'edit' ? '指令' : '提示词'}效果最好；先启动一个对话模型可以自动翻译。`);
    }
    if (abort.signal.aborted) throw STOPPED;
    let ref = null;
    if (edit) {
      const prep = await prepRef(src);
      Object.assign(media, { w: prep.w, h: prep.h, count: 1 });
      ref = prep.data;
    } else {
      const o = C.mediaOptions(mkind, text, m, imgForm(mkind));
      Object.assign(media, { w: o.w, h: o.h }, mkind === 'video' ? { secs: o.secs } : { count: o.count });
      job.frames = o.frames;
    }
    if (!P.engineReady(m.id, q.quant)) {
      if (S.server.running) {
        S.pausedChat = S.server.model_path || S.run.path;
        const what = mkind === 'video' ? '视频模型' : '画图模型';
        notes.push(usingApi()
          ? `本地对话模型已暂停，把显存让给${what}（现在对话用的是第三方 API，不受影响）。`
          : `对话模型已暂停，把显存让给${what}；直接发下一条消息会自动重新启动。`);
      }
      redraw(media, 'loading');
      if (!(await P.startEngineFor(job.claim, m.id, q.quant, { quiet: true }))) throw STOPPED;
    }
    if (abort.signal.aborted || !J.jobPhase(job.claim, 'generating')) throw STOPPED;
    media.t0 = Date.now();
    redraw(media, 'generating');
    changed('img');
    const req = mkind === 'video'
      ? videoRequest(m, media, job.frames, await firstFrameData(m, media, firstFrame), formNegative('video'))
      : pictureRequest(m, media, ref, ref ? '' : formNegative('image'));
    if (abort.signal.aborted) throw STOPPED; // stopped while the first frame was fitted: nothing is sent
    const works = await generate(mkind, req);
    media.items = works.map((r) => r.path);
    media.secsUsed = works.length ? Number(works[0].secs) || 0 : 0;
    media.status = 'done';
  }

  // ---- The engine's requests (the chat's and the agent's) ----

  function formNegative(kind) {
    return String(imgForm(kind).negative || '').trim();
  }

  // A picture request: the record's prompt, size and count; `ref` (a prepared data URL) edits or redraws.
  function pictureRequest(m, media, ref, negative) {
    return {
      prompt: media.prompt, negative_prompt: negative,
      width: media.w, height: media.h, steps: m.steps, cfg_scale: m.cfg, seed: -1, count: media.count,
      ref_image: ref, strength: 0.6,
    };
  }

  // A video request; `init` is the first frame already fitted to the size, or null.
  function videoRequest(m, media, frames, init, negative) {
    return {
      prompt: media.prompt, negative_prompt: negative, width: media.w, height: media.h,
      steps: m.steps, frames, seed: -1, init_image: init,
    };
  }

  // A first frame (a data URL, or an attachment) fitted to the video's size when the model starts
  // from a picture; null when it cannot, or when fitting fails (the video is made from the words).
  async function firstFrameData(m, media, frame) {
    if (!frame || !m.i2v) return null;
    try {
      return await fitImage(typeof frame === 'string' ? frame : await pictureData(frame), media.w, media.h);
    } catch (e) {
      return null;
    }
  }

  // Runs one engine job and puts its works at the front of the history.
  async function generate(kind, req) {
    const records = await invoke(kind === 'video' ? 'generate_video' : 'generate_image', { req });
    const works = Array.isArray(records) ? records : [];
    S.img.history = [...works, ...(S.img.history || [])];
    return works;
  }

  // ---- Stop and resume ----

  function jobMedia() {
    const job = S.img.chatJob;
    const chat = job && S.chat.chats.find((c) => c.id === job.chatId);
    const msg = chat && chat.messages[job.mi];
    return msg ? msg.media : null;
  }

  function stopChatMedia() {
    if (S.abort) S.abort.abort();
    const media = jobMedia();
    if (!media) return;
    if (media.kind === 'video' && media.status === 'generating') quiet(invoke('cancel_video', {}));
    else if (media.status === 'loading' || media.status === 'generating') {
      quiet(invoke('stop_image', {}));
      S.img.status = {};
    }
  }

  async function resumePausedChat() {
    if (S.server.ready || !S.pausedChat) return !!S.server.ready;
    toast('正在重新启动对话模型…', 8000);
    S.run.path = S.pausedChat;
    if (typeof actions.startModel === 'function') await actions.startModel();
    if (S.server.ready) S.pausedChat = null;
    if (S.page === 'chat') render();
    else go('chat');
    return !!S.server.ready;
  }

  // ---- The composer's two modes ----

  const MODE_TIPS = {
    image: '打开后，发的每句话都会用来画图；附一张图片说「把…改成…」就能改图',
    video: '打开后，发的每句话都会用来生成视频；附上一张图片可以让它动起来',
  };
  for (const [kind, order] of [['image', 15], ['video', 16]]) {
    COMPOSER_BUTTONS.add(kind, {
      order,
      html: ({ page }) => (page === 'chat'
        ? composerButton('toggleChatMedia', R.KIND_WORD[kind], S.chatMedia === kind, MODE_TIPS[kind], kind)
        : ''),
    });
  }

  Object.assign(actions, {
    toggleChatMedia(d) {
      S.chatMedia = S.chatMedia === d.k ? '' : d.k;
      if (S.chatMedia) quiet(loadImageData());
      render();
      const input = $('#msgInput');
      if (input) input.focus();
    },
  });

  settleStoredAnswers();

  provides('chatmedia', { sendMediaMessage, stopChatMedia, resumePausedChat, chatMediaKind });
  return Object.freeze({ TIMES, rewriteMediaPrompt, pictureRequest, videoRequest, firstFrameData, formNegative, generate });
})();
