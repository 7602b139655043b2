// The chat's picture and video requests, their pure rules: what a message asks for
// (`detectMediaIntent`), the picture the chat made last, the prompt of the last media answer, the
// leading command, the request cleaned for the prompt rewriting and the rewriting's messages and
// answer, the size, count and duration a message asks for (`mediaOptions`), and where a work is
// copied into a workspace (`saveTarget`).
//
// Nothing here touches the page, the state record or the native side: the node tests load this file
// with IMG_RULES alone (tests/ui/chatmedia.test.mjs). Lengths and windows count UTF-16 units, as the
// page's scripts count characters.
const CHAT_MEDIA_RULES = (() => {
  const R = IMG_RULES;

  const MAX_INTENT_CHARS = 300;
  const MAX_FOLLOW_UP_CHARS = 80;
  // The prompt the rewriting answers is used when its length is within these bounds.
  const MIN_PROMPT = 2;
  const MAX_PROMPT = 1499;

  const ORDER_CUT = '[^，。！？?\\r\\n]';
  const ABILITY = /(?:能|会|可以|支持|怎么|如何|怎样)(?:画图|画画|生成图片|生成视频|做视频|画)/; // i18n-ignore: words matched in the user's message
  const VIDEO_PHRASE = new RegExp(`(?:生成|制作|创作|渲染|做|拍|来|变成|转成|做成)${ORDER_CUT}{0,14}(?:视频|动画|短片|动图)`); // i18n-ignore: words matched in the user's message
  const VIDEO_STOP = ['文案', '脚本', '剧本', '分镜', '方案', '标题', '大纲', '剪辑', '代码', '教程', '推荐', '软件', '工具', '网站', // i18n-ignore: words matched in the user's message
    '总结', '字幕', '下载', '是什么', '为什么', '区别']; // i18n-ignore: words matched in the user's message
  const EDIT_WORDS = ['改', '换', '变', '去掉', '去除', '删掉', '删除', '移除', '擦掉', '抹掉', '加上', '加个', '加一', '添加', '增加', // i18n-ignore: words matched in the user's message
    '放上', '调', '修', '抠', '替换', '上色', '风格', '背景', '衣服', '发型', '颜色', '美颜', '瘦', '胖', '修复', '清晰', '水印', 'P图', // i18n-ignore: words matched in the user's message
    'p图', 'P掉', 'p掉', '戴上', '穿上', '拿着', '更亮', '更暗', '亮一点', '暗一点']; // i18n-ignore: words matched in the user's message
  const QUESTION_WORDS = ['是什么', '写了什么', '写的什么', '多少', '识别', '看看', '看下', '看一下', '分析', '描述', '翻译', '总结', '提取', // i18n-ignore: words matched in the user's message
    '哪', '怎么', '如何', '为什么', '解释', '告诉我', '能不能', '可以吗']; // i18n-ignore: words matched in the user's message
  const ANEW = /^[请你]?(?:再|重新|另外)(?:画|来|生成|做)/; // i18n-ignore: words matched in the user's message
  const PICTURE_START = /^(?:请|帮我|给我|你|再|来)?[画绘][一个张幅只条朵座位下出些两几副]/; // i18n-ignore: words matched in the user's message
  const PICTURE_NOUNS = '(?:图|图片|照片|插画|海报|壁纸|头像|logo|表情包|封面|插图|漫画|写真|肖像|画)'; // i18n-ignore: words matched in the user's message
  const PICTURE_VERB = '(?:绘制|生成|制作|创作|设计|渲染|做|出|(?:^|(?<=[，,。！!\\s帮我给请你来先再]))画(?!面|质|家|展|册|廊|风|作品|布|板|笔))'; // i18n-ignore: words matched in the user's message
  const PICTURE_PHRASE = new RegExp(`${PICTURE_VERB}${ORDER_CUT}{0,14}${PICTURE_NOUNS}`, 'i');
  const ENGLISH_PHRASE = /\b(?:draw|paint|generate|create|make|render)\b[^.?!]{0,40}\b(?:image|picture|photo|illustration|poster|wallpaper|portrait|logo|painting)s?\b/i;
  const ENGLISH_START = /^draw (?:a|an|me)\b/i;
  const PICTURE_STOP = ['这张', '这幅', '这个图', '图中', '图里', '上面', '附件', '图表', '流程图', '思维导图', '架构图', '示意图', '结构图', // i18n-ignore: words matched in the user's message
    '拓扑图', '折线', '柱状', '饼图', '甘特', '代码', '表格', '脚本', 'python', 'html', 'svg', 'css', 'javascript', 'mermaid', // i18n-ignore: words matched in the user's message
    'plantuml', 'excel', 'ppt', 'word', '教程', '提示词', 'prompt', '软件', '工具', '网站', '推荐', '文案', '方案', '原理', '是什么', // i18n-ignore: words matched in the user's message
    '为什么', '区别', '意思']; // i18n-ignore: words matched in the user's message

  const holdsAny = (text, words) => words.some((w) => text.includes(w));
  const isQuestion = (t) => holdsAny(t, QUESTION_WORDS) || /[？?]/.test(t) || /吗[？?]?$/.test(t); // i18n-ignore: words matched in the user's message
  const pictureStopped = (t) => holdsAny(t.toLowerCase(), PICTURE_STOP);

  // A leading command and the white space after it: [the command's kind, the rest].
  const COMMANDS = [
    [/^\/(?:改图|改|edit)(?:\s+|$)/i, 'edit'], // i18n-ignore: words matched in the user's message
    [/^\/(?:画|图|image|img|draw)(?:\s+|$)/i, 'image'], // i18n-ignore: words matched in the user's message
    [/^\/(?:视频|video)(?:\s+|$)/i, 'video'], // i18n-ignore: words matched in the user's message
  ];

  function stripCmd(text) {
    const t = String(text || '').trim();
    for (const [re] of COMMANDS) {
      const m = re.exec(t);
      if (m) return t.slice(m[0].length).trim();
    }
    return t;
  }

  // What a message asks for: "image", "edit", "video" or "" (nothing to make). `attachments` are the
  // pending ones; `lastWasPicture` says the chat's latest media answer is a finished picture.
  function detectMediaIntent(text, attachments, lastWasPicture) {
    const t = String(text || '').trim();
    for (const [re, kind] of COMMANDS) if (re.test(t)) return kind;
    if (!t || t.length > MAX_INTENT_CHARS) return '';
    if (ABILITY.test(t) && /[吗？?]/.test(t)) return ''; // i18n-ignore: words matched in the user's message
    const atts = attachments || [];
    if (atts.some((a) => a && a.kind !== 'image')) return '';
    if ((VIDEO_PHRASE.test(t) || t.includes('动起来')) && !holdsAny(t, VIDEO_STOP)) return 'video'; // i18n-ignore: words matched in the user's message
    const edits = holdsAny(t, EDIT_WORDS);
    if (atts.some((a) => a && a.kind === 'image')) return edits && !isQuestion(t) ? 'edit' : '';
    if (lastWasPicture && t.length <= MAX_FOLLOW_UP_CHARS && edits && !isQuestion(t) && !pictureStopped(t) && !ANEW.test(t)) {
      return 'edit';
    }
    const phrase = PICTURE_START.test(t) || PICTURE_PHRASE.test(t) || ENGLISH_PHRASE.test(t) || ENGLISH_START.test(t);
    return phrase && !pictureStopped(t) ? 'image' : '';
  }

  // The first work of the chat's latest media answer when that answer is a finished picture answer.
  function lastChatImage(chat) {
    const msgs = (chat && chat.messages) || [];
    for (let i = msgs.length - 1; i >= 0; i--) {
      const m = msgs[i];
      if (!m || m.role !== 'assistant') continue;
      if (m.media) {
        const done = m.media.kind === 'image' && m.media.status === 'done' && Array.isArray(m.media.items);
        return done && m.media.items.length ? String(m.media.items[0]) : '';
      }
      if (m.content) return '';
    }
    return '';
  }

  // The prompt of the latest media answer that has one, of `kind` when given.
  function lastMediaPrompt(chat, kind) {
    const msgs = (chat && chat.messages) || [];
    for (let i = msgs.length - 1; i >= 0; i--) {
      const media = msgs[i] && msgs[i].media;
      if (media && media.prompt && (!kind || media.kind === kind)) return media.prompt;
    }
    return '';
  }

  // ---- Prompt rewriting ----

  const COUNT_PHRASE = /[，,。\s]*(?:画|生成|来|做)?\s*[1-4一两二三四几]\s*(?:张|幅|个版本)[，,。]?/g; // i18n-ignore: words matched in the user's message
  const DURATION_PHRASE = /[，,。\s]*\d+\s*秒钟?的?/g; // i18n-ignore: words matched in the user's message
  const REQUEST_PHRASE = /^(?:请|麻烦)?你?(?:帮我|给我|帮忙|再)?(?:画|绘制|生成|制作|做)[一个张幅段部条只]*(?:图片|图|视频)?[，,：:]?/; // i18n-ignore: words matched in the user's message
  const JOINS = /^(?:再|换|改|把它|把这|继续|同样|一样|还是|背景|颜色|风格)/; // i18n-ignore: words matched in the user's message

  // The request the rewriting is given: the words after the command without counts, durations and a
  // leading request phrase; the words after the command when nothing is left.
  function mediaRequest(text) {
    const bare = stripCmd(text);
    const cleaned = bare.replace(COUNT_PHRASE, '').replace(DURATION_PHRASE, '').trim().replace(REQUEST_PHRASE, '').trim();
    return cleaned || bare;
  }

  // The prompt used without a model's answer: the previous prompt joined with the request when the
  // request follows it up (or `join` says so), else the request.
  function fallbackPrompt(request, previous, join) {
    return previous && (join || JOINS.test(request)) ? `${previous}，${request}` : request;
  }

  // The two messages of the rewriting request.
  function rewriteMessages(kind, request, previous, english, edit) {
    let lines;
    if (edit) {
      lines = [
        '你是图片编辑指令助手。用户要修改一张已有的图片，把他的要求改写成一句清晰、具体的图片编辑指令：只说要改什么、改成什么样，其余部分保持不变，不要描述整张图，不超过 60 字。', // i18n-ignore: sent to the model
        english ? '指令必须用英文。' : '指令用中文。', // i18n-ignore: sent to the model
        '用户要求图里出现的文字原样保留。只输出指令本身，不要解释，不要加引号或前缀。', // i18n-ignore: sent to the model
      ];
    } else {
      lines = [
        kind === 'video'
          ? '你是视频生成提示词助手。把用户的需求改写成一段给文生视频模型用的提示词：写清主体、动作、场景、镜头运动、光线和风格，60 到 120 字。' // i18n-ignore: sent to the model
          : '你是画图提示词助手。把用户的需求改写成一段给文生图模型用的提示词：写清主体、场景、构图、风格、光线和细节，50 到 120 字。', // i18n-ignore: sent to the model
        english ? '提示词必须用英文。' : '提示词用中文。', // i18n-ignore: sent to the model
        '如果用户要的是在上一张基础上修改，就在上一次的提示词上改。用户要求画面里出现的文字原样保留。', // i18n-ignore: sent to the model
        '只输出提示词本身，不要解释，不要加引号或前缀。', // i18n-ignore: sent to the model
      ];
    }
    const before = !edit && previous ? `上一次的提示词：${previous}\n\n` : ''; // i18n-ignore: sent to the model
    return [
      { role: 'system', content: lines.join('\n') },
      { role: 'user', content: `${before}用户的需求：${request}` }, // i18n-ignore: sent to the model
    ];
  }

  // The model's answer without a leading label and one pair of quotation marks; '' when it is too
  // short or too long to be a prompt.
  function cleanAnswer(answer) {
    const t = String(answer || '')
      .replace(/^\s*(?:提示词|编辑指令|指令|prompt|instruction)\s*[:：]\s*/i, '') // i18n-ignore: words matched in the user's message
      .replace(/^["“「]/, '')
      .replace(/["”」]$/, '')
      .trim();
    return t.length >= MIN_PROMPT && t.length <= MAX_PROMPT ? t : '';
  }

  // ---- Size, count and duration ----

  const sep = (a, b) => new RegExp(`${a}[:：比]${b}`); // i18n-ignore: words matched in the user's message
  const RATIO_RULES = [
    ['9:16', [sep(9, 16), /竖屏|手机壁纸|手机屏保|竖版|竖图|竖着/]], // i18n-ignore: words matched in the user's message
    ['16:9', [sep(16, 9), /横屏|电脑壁纸|桌面壁纸|横版|横图|宽屏|banner|封面图/i]], // i18n-ignore: words matched in the user's message
    ['3:4', [sep(3, 4), /海报/]], // i18n-ignore: words matched in the user's message
    ['4:3', [sep(4, 3)]],
    ['1:1', [sep(1, 1), /方图|正方形|头像|logo|表情包/i]], // i18n-ignore: words matched in the user's message
  ];
  const COUNTS = { 一: 1, 两: 2, 二: 2, 三: 3, 四: 4, 几: 2 }; // i18n-ignore: words matched in the user's message

  // The size, count and duration a message asks for, the form (`imgForm(kind)`) giving the starting
  // values: {w, h, key, count} for pictures, {w, h, key, secs, frames} for videos.
  function mediaOptions(kind, text, model, form) {
    const t = String(text || '');
    const f = form || {};
    const m = model || {};
    if (kind === 'video') {
      const hd = !!m.hd;
      const want720 = hd && /720|高清/.test(t); // i18n-ignore: words matched in the user's message
      const tier = want720 ? '720P' : '480P';
      let row = R.vidRowFor(f.size, hd);
      if (/竖屏|竖版|竖着|手机|抖音/.test(t) || sep(9, 16).test(t)) row = R.vidRowFor(`竖屏 ${tier}`, hd); // i18n-ignore: words matched in the user's message
      else if (/横屏|横版/.test(t) || sep(16, 9).test(t) || want720) row = R.vidRowFor(`横屏 ${tier}`, hd); // i18n-ignore: words matched in the user's message
      const said = /(\d+)\s*秒/.exec(t); // i18n-ignore: words matched in the user's message
      const secs = R.vidSecsOf(said ? said[1] : f.secs);
      return { w: row[1], h: row[2], key: row[0], secs, frames: R.vidFrames(m.fps, secs) };
    }
    let key = f.size;
    const rule = RATIO_RULES.find(([, tests]) => tests.some((re) => re.test(t)));
    if (rule) key = rule[0];
    const row = R.IMG_SIZES.find((r) => r[0] === key) || R.IMG_SIZES[0];
    const said = /([1-4一两二三四几])\s*(?:张|幅|个版本|种)/.exec(t); // i18n-ignore: words matched in the user's message
    const count = said ? COUNTS[said[1]] || Number(said[1]) : 1;
    return { w: row[1], h: row[2], key: row[0], count };
  }

  // ---- Copies into a workspace ----

  // Where the `i`-th of `n` works (whose own extension is `ext`, "png" or "webm") is copied for a
  // `save_to`: into the folder it names (ending in a separator, or without an extension of 2 to 4
  // letters or digits), else at that name with "-1", "-2", … for several works; always with the
  // work's own extension.
  function saveTarget(saveTo, name, ext, i, n) {
    const to = String(saveTo || '').trim();
    const last = to.split(/[\\/]/).pop();
    if (/[\\/]$/.test(to) || !/\.[A-Za-z0-9]{2,4}$/.test(last)) return `${to}${/[\\/]$/.test(to) ? '' : '/'}${name}`;
    const stem = to.replace(/\.[A-Za-z0-9]{2,4}$/, '');
    return `${stem}${n > 1 ? `-${i + 1}` : ''}.${ext}`;
  }

  return Object.freeze({
    detectMediaIntent, lastChatImage, lastMediaPrompt, stripCmd, mediaRequest, fallbackPrompt, rewriteMessages, cleanAnswer,
    mediaOptions, saveTarget,
  });
})();
