// The agent's picture and video tools: `agentMakeMedia(kind, args, task, onStatus)` makes the works
// of one `generate_image` or `generate_video` call, copies them into the task's workspace when
// `save_to` asks, and answers {text, thumb, files}; every failure is thrown with the text the agent's
// model reads.
//
// - The job is claimed where the busy check passes and released on every way out, a throw too.
// - A reference picture and every copy go by the path `agent_resolve` answered, judged by the level
//   read at that moment (the agent page's own refusal texts, agentpage.js, which loads after this
//   file and is always there when its tools call) and used right after, with no wait between.
// - Starting the image engine stops the local chat model; when the agent uses it, it is started again
//   before the tool answers, and the tool fails when it does not come back.
const AGENT_MEDIA = (() => {
  const C = CHAT_MEDIA_RULES;
  const M = CHAT_MEDIA;
  const R = IMG_RULES;
  const J = IMG_JOB;
  const P = IMG_PAGE;

  const THUMB_EDGE = 320;
  const MAX_COUNT = 4;
  // Texts of this table go to the agent's model, but for the status lines.
  const TEXT = {
    noEngine: (w) => `还没有安装画图引擎，没法${w}。请告诉用户先打开「${w}」页，按提示安装引擎并下载一个${w}模型。`, // i18n-ignore
    busy: (w) => `「${w}」页正在生成别的内容，等它完成后再试。`, // i18n-ignore
    noPrompt: 'prompt 不能为空：请写清楚要画的内容', // i18n-ignore
    unreadable: (p) => `读不到参考图片 ${p}`, // i18n-ignore
    noModel: (able, w) => `还没有下载${able}${w}模型。请告诉用户到「模型 → 画图 / 视频模型」按显卡推荐下载一个，下完再让你继续。`, // i18n-ignore
    // The status lines below are shown to the user while the tool runs.
    loading: (pause, w, name) => (pause ? `暂停对话模型，加载${w}模型 ${name}…` : `加载${w}模型 ${name}…`),
    makingVideo: (o) => `正在生成视频（${o.w}×${o.h}，${o.secs} 秒），通常要几分钟…`,
    makingPictures: (o) => `正在画图（${o.w}×${o.h}${o.count > 1 ? ` × ${o.count}` : ''}）…`,
    restarting: '生成完成，重新启动对话模型…',
    restartFailed: '图片 / 视频已生成，但对话模型重新启动失败，Agent 无法继续。请到「运行」页查看原因。', // i18n-ignore
    readOnlyCopy: '（当前是「仅限查看」权限，没有复制到工作文件夹）', // i18n-ignore
    outsideCopy: (p) => `（${p} 在工作文件夹以外，没有复制）`, // i18n-ignore
    stopped: '已停止', // i18n-ignore
  };

  const argStr = (a, key) => (typeof a[key] === 'string' ? a[key].trim() : '');

  // The picture a reference path names, as a data URL; '' when there is none. Refused by the level
  // outside the workspace below "full".
  async function readReference(ref, ws) {
    if (!ref) return '';
    let file = ref;
    if (ws) {
      const resolved = await invoke('agent_resolve', { ws, path: ref });
      const refusal = resolved.inside === true ? '' : callLater('agentPathRefusal', false);
      if (refusal) throw new Error(refusal);
      file = resolved.path;
    }
    try {
      const data = String((await invoke('read_image', { path: file })) || '');
      if (data) return data;
    } catch (e) {
      // Told below.
    }
    throw new Error(TEXT.unreadable(file));
  }

  // The model a call uses ({m, q, key}) or null; the form's model first at each step.
  function chooseModel(kind, withRef) {
    const models = installedImageModels(kind);
    const formKey = imgForm(kind).model;
    const first = (list) => list.find((x) => x.key === formKey) || list[0] || null;
    const plain = models.filter((x) => !x.m.edit_only);
    if (kind === 'image' && withRef) {
      const editing = models.filter((x) => x.m.edit);
      const pick = editing.find((x) => x.key === formKey) || editing.find((x) => x.m.id === 'qwen-image-edit') || editing[0];
      return pick || first(plain);
    }
    if (kind === 'video' && withRef) return first(models.filter((x) => x.m.i2v)) || first(plain);
    return first(plain);
  }

  // The tool's arguments as the words `mediaOptions` reads.
  function optionWords(kind, a) {
    if (kind === 'video') {
      const words = [a.orientation === 'portrait' ? '竖屏' : a.orientation === 'landscape' ? '横屏' : '']; // i18n-ignore: words read by mediaOptions
      if (a.hd === true) words.push('720');
      if (a.seconds !== undefined && a.seconds !== null && a.seconds !== '') words.push(`${a.seconds}秒`); // i18n-ignore: words read by mediaOptions
      return words.join(' ');
    }
    const words = [typeof a.aspect === 'string' ? a.aspect : ''];
    if (a.count !== undefined && a.count !== null) {
      const n = Math.min(MAX_COUNT, Math.max(1, Math.round(Number(a.count)) || 1));
      words.push(`${n}张`); // i18n-ignore: words read by mediaOptions
    }
    return words.join(' ');
  }

  // The copies a `save_to` asks for: one entry per work (its destination, or why it was not copied).
  async function copyInto(ws, saveTo, files) {
    if (callLater('agPerm') === 'read') return [TEXT.readOnlyCopy];
    const entries = [];
    for (let i = 0; i < files.length; i++) {
      const file = files[i];
      const name = file.split(/[\\/]/).pop();
      const ext = (/\.([A-Za-z0-9]+)$/.exec(name) || [])[1] || '';
      const resolved = await invoke('agent_resolve', { ws, path: C.saveTarget(saveTo, name, ext, i, files.length) });
      if (callLater('agentPathRefusal', resolved.inside === true)) entries.push(TEXT.outsideCopy(resolved.path));
      else entries.push(String(await invoke('agent_copy_file', { src: file, dst: resolved.path })));
    }
    return entries;
  }

  // Starts the paused local chat model again; false when it does not come back.
  async function restartChatModel(path) {
    try {
      await invoke('stop_image', {});
    } catch (e) {
      // A stopped engine is what is wanted.
    }
    S.run.path = path;
    if (typeof actions.startModel === 'function') await actions.startModel();
    return !!(S.server && S.server.ready);
  }

  // The job between the claim and the release: {works, o, pick}.
  async function makeWorks(kind, a, task, onStatus, job) {
    const word = R.KIND_WORD[kind];
    const ref = argStr(a, kind === 'video' ? 'first_frame' : 'ref_image');
    const src = await readReference(ref, task.ws);
    const pick = chooseModel(kind, !!src);
    if (!pick) throw new Error(TEXT.noModel(kind === 'video' && src ? '能用图片生成视频的' : '', word)); // i18n-ignore: goes to the model
    const { m, q } = pick;
    const media = { prompt: argStr(a, 'prompt'), w: 0, h: 0, count: 1 };
    const o = C.mediaOptions(kind, optionWords(kind, a), m, imgForm(kind));
    let refData = null;
    if (kind === 'image' && src) {
      const prep = await prepRef(src);
      Object.assign(media, { w: prep.w, h: prep.h, count: 1 });
      refData = prep.data;
    } else Object.assign(media, { w: o.w, h: o.h, count: o.count || 1 });
    if (S.server.running && !usingApi()) job.restart = S.server.model_path || S.run.path;
    if (!P.engineReady(m.id, q.quant)) {
      onStatus(TEXT.loading(!!job.restart, word, m.name));
      if (!(await P.startEngineFor(job.claim, m.id, q.quant, { quiet: true }))) throw new Error(TEXT.stopped);
    }
    if (!J.jobPhase(job.claim, 'generating')) throw new Error(TEXT.stopped);
    changed('img');
    const negative = argStr(a, 'negative_prompt') || M.formNegative(kind);
    let works;
    if (kind === 'video') {
      onStatus(TEXT.makingVideo({ w: media.w, h: media.h, secs: o.secs }));
      works = await M.generate('video', M.videoRequest(m, media, o.frames, await M.firstFrameData(m, media, src), negative));
    } else {
      onStatus(TEXT.makingPictures(media));
      works = await M.generate('image', M.pictureRequest(m, media, refData, refData && m.edit ? '' : negative));
    }
    return { works, o: { ...o, w: media.w, h: media.h }, pick };
  }

  async function agentMakeMedia(kind, args, task, onStatus = () => {}) {
    const a = args && typeof args === 'object' ? args : {};
    const word = R.KIND_WORD[kind];
    await loadImageData(true);
    if (!S.img.engine) throw new Error(TEXT.noEngine(word));
    const job = { claim: J.jobClaim(kind, null), restart: '' };
    if (!job.claim) throw new Error(TEXT.busy(R.KIND_WORD[S.img.busyKind] || word));
    let made = null;
    let failure = null;
    try {
      if (!argStr(a, 'prompt')) throw new Error(TEXT.noPrompt);
      made = await makeWorks(kind, a, task, onStatus, job);
    } catch (e) {
      failure = e;
    } finally {
      J.jobRelease(job.claim);
      changed('img');
    }
    if (job.restart) {
      onStatus(TEXT.restarting);
      if (!(await restartChatModel(job.restart))) throw new Error(TEXT.restartFailed);
    }
    try {
      S.img.status = (await invoke('image_status', {})) || {};
    } catch (e) {
      S.img.status = {};
    }
    if (failure) throw failure;
    return answer(kind, a, task, made, !!job.restart);
  }

  // The tool's answer: what was made, where it was copied, a thumbnail of the first picture.
  async function answer(kind, a, task, { works, o, pick }, restarted) {
    const files = works.map((r) => String(r.path));
    const saveTo = argStr(a, 'save_to');
    const copies = saveTo && task.ws && files.length ? await copyInto(task.ws, saveTo, files) : [];
    const first = works[0] || {};
    const what = kind === 'video'
      ? `视频（${o.w}×${o.h}，约 ${o.secs} 秒）` // i18n-ignore: goes to the model
      : `图片（${Number(first.width) || o.w}×${Number(first.height) || o.h}）`; // i18n-ignore: goes to the model
    const lines = [`已用 ${pick.m.name} 生成 ${files.length} 个${what}：`, ...files.map((f) => `- ${f}`)]; // i18n-ignore: goes to the model
    if (copies.length) lines.push('已复制到：', ...copies.map((c) => `- ${c}`)); // i18n-ignore: goes to the model
    if (restarted) lines.push('（对话模型已重新启动）'); // i18n-ignore: goes to the model
    let thumb = '';
    if (kind === 'image' && files.length) {
      try {
        thumb = (await makeThumb(String(await invoke('read_image', { path: files[0] })), THUMB_EDGE)) || '';
      } catch (e) {
        thumb = '';
      }
    }
    return { text: lines.join('\n'), thumb, files };
  }

  provides('chatmedia', { agentMakeMedia });
  return Object.freeze({ TEXT });
})();
