// The pieces of a tool round that need no page: assembling the streamed tool-call deltas into calls,
// keeping only the newest screenshots in the conversation, and the markup of a reply's steps.
//
// Contracts others rely on:
// - `toolCallSlots()` → {add(delta), calls()}: `add` takes one element of a stream delta's
//   `tool_calls`; a delta with an integer `index` goes to that slot, one without to the slot after the
//   highest used so far; a non-empty `id` replaces the slot's id, `function.name` and
//   `function.arguments` pieces are appended. `calls()` answers the slots in index order that got a
//   name, as {id, name, args}. Slots live in a Map, so a hostile index costs one entry.
// - `pruneScreenshots(convo)`: the two newest screenshot messages (user messages with array content
//   and the page-only `screenshot` flag) keep their pictures; older ones become the text
//   "（更早的截图已省略）" and lose the flag. Changes `convo` in place.
// - `stepsHtml(msg)`: the markup of `msg.steps` (ToolStep {name, label, status, result, thumb?}),
//   placed above the answer by the reply renderer and by the agent page. Over 12 steps, all but the
//   last 6 fold into one closed disclosure. Every text in it is escaped; model and server texts sit in
//   areas the translator leaves alone. A step's result and thumbnail are drawn only while the user has
//   it open (remembered per step record, so redraws keep it open). A thumbnail opens the picture
//   viewer through the action `viewShot` (`data-mi`: the message's index, `data-si`: the step's).
const ROUNDS = (() => {
  const { toolArgs, stepLabel, toolAvailable, execTool } = TOOLS;
  const KEEP_SHOTS = 2;
  const STEP_FOLD_OVER = 12;
  const STEP_KEEP_LAST = 6;
  const STEP_SHOWN_CHARS = 1500;

  function toolCallSlots() {
    const slots = new Map();
    let next = 0;
    return {
      add(tc) {
        const d = tc && typeof tc === 'object' ? tc : {};
        const slot = Number.isSafeInteger(d.index) ? d.index : next;
        if (slot >= next) next = slot + 1;
        if (!slots.has(slot)) slots.set(slot, { id: '', name: '', args: '' });
        const call = slots.get(slot);
        if (typeof d.id === 'string' && d.id) call.id = d.id;
        const fn = d.function && typeof d.function === 'object' ? d.function : {};
        if (typeof fn.name === 'string') call.name += fn.name;
        if (typeof fn.arguments === 'string') call.args += fn.arguments;
        return call;
      },
      calls() {
        return [...slots.keys()].sort((a, b) => a - b).map((k) => slots.get(k)).filter((c) => c.name);
      },
    };
  }

  function pruneScreenshots(convo) {
    let seen = 0;
    for (let i = convo.length - 1; i >= 0; i--) {
      const m = convo[i];
      if (!m || m.role !== 'user' || !m.screenshot || !Array.isArray(m.content)) continue;
      seen += 1;
      if (seen > KEEP_SHOTS) {
        m.content = '（更早的截图已省略）'; // i18n-ignore: goes to the model
        delete m.screenshot;
      }
    }
    return convo;
  }

  const STEP_MARKS = {
    running: ['<span class="spin" aria-hidden="true"></span>', '进行中'],
    done: ['<span class="st-mark" aria-hidden="true">✓</span>', '完成'],
    error: ['<span class="st-mark" aria-hidden="true">!</span>', '出错'],
    denied: ['<span class="st-mark" aria-hidden="true">×</span>', '已拒绝'],
  };

  // Labels of the built-in tools are the program's own texts around the model's values (translated
  // as patterns that keep the value); the label of any other tool is the model's or the server's text.
  function stepLabelHtml(step) {
    const own = TOOLS.ownLabel(step.name);
    return `<span class="st-label"${own ? '' : ' data-noi18n'}>${esc(step.label)}</span>`;
  }

  // Steps the user has opened, and folded groups (by their reply's steps list) opened: a redraw draws
  // them open again, and only an open step carries its result and picture, so the frames of a streaming
  // answer under many finished steps neither parse nor compare what nobody sees.
  const stepsOpened = new WeakSet();

  function stepBodyHtml(step, mi, si) {
    const result = String(step.result || '');
    const shown = result.length > STEP_SHOWN_CHARS ? `${result.slice(0, STEP_SHOWN_CHARS)}\n……` : result;
    const thumb = step.thumb
      ? `<img class="st-shot" src="${esc(step.thumb)}" alt="截图" title="点击查看大图" data-act="viewShot" data-mi="${esc(mi)}" data-si="${si}">`
      : '';
    return `${thumb}${shown ? `<pre class="st-out" data-noi18n>${esc(shown)}</pre>` : ''}`;
  }

  function oneStepHtml(step, mi, si) {
    if (step.name === '_note') return `<div class="st-note">${esc(step.label)}</div>`;
    const status = Object.prototype.hasOwnProperty.call(STEP_MARKS, step.status) ? step.status : 'error';
    const [mark, word] = STEP_MARKS[status];
    const open = stepsOpened.has(step);
    return `<details class="st st-${status}" data-mi="${esc(mi)}" data-si="${si}"${open ? ' open' : ''}>` +
      `<summary>${mark}${stepLabelHtml(step)}<span class="st-word">${word}</span></summary>${open ? stepBodyHtml(step, mi, si) : ''}</details>`;
  }

  function stepsHtml(msg, mi = '') {
    const steps = (msg && msg.steps) || [];
    if (!steps.length) return '';
    const one = (s, i) => oneStepHtml(s, mi, i);
    if (steps.length <= STEP_FOLD_OVER) return `<div class="steps-box">${steps.map(one).join('')}</div>`;
    const cut = steps.length - STEP_KEEP_LAST;
    const folded = steps.slice(0, cut);
    const n = folded.filter((s) => s.name !== '_note').length;
    const bad = folded.filter((s) => s.status === 'error' || s.status === 'denied').length;
    const summary = `<span class="st-mark" aria-hidden="true">…</span><span>${esc(`前面 ${n} 步`)}</span>` +
      (bad ? `<span class="st-bad">${esc(`（${bad} 步出错或被拒绝）`)}</span>` : '') + '<span class="st-word">展开</span>';
    const open = stepsOpened.has(steps);
    return `<div class="steps-box"><details class="st st-fold" data-mi="${esc(mi)}"${open ? ' open' : ''}><summary>${summary}</summary>` +
      `${open ? folded.map(one).join('') : ''}</details>${steps.slice(cut).map((s, i) => one(s, cut + i)).join('')}</div>`;
  }

  // Which of a reply's steps (and its folded group) are open: part of the key under which the chat keeps
  // a finished answer's markup.
  function stepsOpenKey(msg) {
    const steps = (msg && msg.steps) || [];
    const open = steps.map((s, i) => (stepsOpened.has(s) ? i : -1)).filter((i) => i >= 0);
    return `${stepsOpened.has(steps) ? 'f' : ''}${open.join(',')}`;
  }

  // A step or folded group opened or closed by the user: remembered, and its contents drawn or dropped.
  function onStepToggle(ev) {
    const box = ev.target;
    if (!box || box.tagName !== 'DETAILS' || !box.classList.contains('st') || box.dataset.mi === undefined) return;
    const thread = curThread();
    const msg = thread && thread.messages[Number(box.dataset.mi)];
    const steps = msg && msg.steps;
    if (!steps) return;
    const fold = box.classList.contains('st-fold');
    const key = fold ? steps : steps[Number(box.dataset.si)];
    if (!key) return;
    if (box.open === stepsOpened.has(key)) return;
    if (box.open) stepsOpened.add(key);
    else stepsOpened.delete(key);
    const summary = box.querySelector(':scope > summary');
    const inner = fold ? steps.slice(0, steps.length - STEP_KEEP_LAST).map((s, i) => oneStepHtml(s, box.dataset.mi, i)).join('')
      : stepBodyHtml(key, box.dataset.mi, Number(box.dataset.si));
    while (summary.nextSibling) summary.nextSibling.remove();
    if (box.open) summary.insertAdjacentHTML('afterend', inner);
  }

  if (typeof document !== 'undefined' && document.addEventListener) document.addEventListener('toggle', onStepToggle, true);

  // ---- One tool round ----

  const TOOL_TEXT = {
    // i18n-ignore: every text of this table goes to the model
    badArgs: '错误：参数不是合法的 JSON', // i18n-ignore
    refused: '用户拒绝了这个操作。请换一种方式，或者直接告诉用户需要他自己做什么。', // i18n-ignore
    screenshot: '（这是当前的屏幕截图）', // i18n-ignore
  };
  const STEP_RESULT_CHARS = 4000;
  const STEP_THUMB_EDGE = 320;

  // Runs one round's calls in the order the model gave them and appends a tool message per call (and a
  // screenshot message when the round produced pictures) to `round.convo`. `round`: {holder (the chat
  // or task whose `allow` map remembers consent), ai (the reply), mi, convo, signal, useComputer,
  // update}. A stop ends the round before its next call (throwing); a call already running finishes
  // and keeps its result. Availability is read again for every call.
  async function toolRound(calls, round) {
    const { ai, mi, convo, signal, update } = round;
    const shots = [];
    for (const call of calls) {
      if (signal.aborted) throw new Error('stopped');
      const parsed = toolArgs(call.args);
      const step = { name: call.name, label: stepLabel(call.name, parsed.args), status: 'running', result: '' };
      ai.steps.push(step);
      update(mi);
      let out;
      if (!parsed.ok) {
        out = TOOL_TEXT.badArgs;
        step.status = 'error';
      } else if (!toolAvailable(call.name, round.useComputer)) {
        out = `错误：没有可用的工具 ${call.name}`; // i18n-ignore: goes to the model
        step.status = 'error';
      } else if (!(await confirmTool(round.holder, call.name, parsed.args, signal))) {
        out = TOOL_TEXT.refused;
        step.status = 'denied';
      } else {
        try {
          const r = await execTool(call.name, parsed.args);
          out = String(r.text);
          step.status = 'done';
          if (r.image) {
            if (!r.mcp || (await serverVision())) shots.push(r.image);
            const thumb = await makeThumb(r.image, STEP_THUMB_EDGE);
            if (thumb) step.thumb = thumb;
          }
        } catch (e) {
          out = `错误：${errText(e)}`; // i18n-ignore: goes to the model
          step.status = 'error';
        }
      }
      step.result = out.slice(0, STEP_RESULT_CHARS);
      convo.push({ role: 'tool', tool_call_id: call.id, content: out });
      update(mi);
    }
    if (shots.length) {
      convo.push({
        role: 'user',
        content: [{ type: 'text', text: TOOL_TEXT.screenshot }, ...shots.map((url) => ({ type: 'image_url', image_url: { url } }))],
        screenshot: true,
      });
      pruneScreenshots(convo);
    }
  }

  provides('rounds', { stepsHtml, stepsOpenKey });
  return Object.freeze({ toolCallSlots, pruneScreenshots, stepsHtml, stepsOpenKey, stepsOpened, toolRound, TEXT: TOOL_TEXT });
})();
