// The run page's run options and launch arguments: the arguments box under the plan (`argsHtml`), the
// choice among two or more GPUs (`gpuPickHtml`), LAN access (`isLanOn`), and the actions that save
// them. A failed save puts the page's value back.
(() => {
  const { runningThis, editableArgs, pickGpu, setPerf } = RUN;

  const LLAMA_ARGS_DOC = 'https://github.com/ggml-org/llama.cpp/blob/master/tools/server/README.md';

  function isLanOn() {
    return !!(S.settings && S.settings.lan_access);
  }

  // The launch-arguments box under the plan.
  function argsHtml(run) {
    const plan = run.plan;
    if (!plan) return '';
    const saved = String(plan.custom_args || '');
    if (run.argsFor !== run.path) {
      run.argsFor = run.path;
      run.argsDraft = saved;
    }
    const draft = String(run.argsDraft === undefined ? saved : run.argsDraft);
    const open = run.argsOpen || saved.trim() !== '';
    const here = runningThis();
    const command = String(plan.command || '');
    const shown = typeof HL !== 'undefined' && HL && HL.highlight ? HL.highlight(command, 'sh') : esc(command);
    const changed = draft.trim() !== saved.trim();
    return `<details class="args-box" data-open="argsOpen"${open ? ' open' : ''}>` +
      '<summary>高级：启动参数' + (saved.trim() ? ' <span class="tag">已自定义</span>' : '') + '</summary>' +
      `<p class="muted">软件自动生成的启动命令${saved.trim() ? '（已包含你的自定义参数）' : ''}：</p>` +
      `<pre class="cmd" id="runCmd">${shown}</pre>` +
      `<label class="args-label" for="customArgs">自定义启动参数</label>` +
      '<textarea id="customArgs" class="input args-input" rows="2" data-input="argsDraft" spellcheck="false" placeholder="例如：-c 32768 -ngl 99 --temp 0.6 --top-k 20 --jinja">' +
      `${esc(draft)}</textarea>` +
      `<p class="muted help">这里写的参数会<b>替换</b>自动生成的同一项（例如写 <code>-ngl 24 -c 2048</code>，命令里就不再有 -ngl 999、-c 32768），没写的保持自动。` +
      `也可以点「填入当前全部参数」，在原命令基础上直接改数字。不用写模型路径、--host、--port（由软件管理）。` +
      `写了 -ngl、-c、-ot、--n-cpu-moe 等显存相关参数后，软件不再自动分配显存。只对这个模型生效` +
      `${here ? '<b>，重新启动模型后生效</b>' : ''}。</p>` +
      `<div class="row-btns">` +
      `<button class="btn primary sm" data-act="saveArgs"${changed ? '' : ' disabled'}>保存参数</button>` +
      `<button class="btn sm" data-act="fillArgs">填入当前全部参数</button>` +
      (saved.trim() ? '<button class="btn sm" data-act="clearArgs">清空，恢复自动</button>' : '') +
      (here && saved.trim() && !changed ? '<button class="btn soft sm" data-act="restartModel">重新启动模型</button>' : '') +
      `<a href="#" class="link" data-act="extLink" data-url="${esc(LLAMA_ARGS_DOC)}">llama-server 参数说明</a>` +
      `</div></details>`;
  }

  // The GPUs the engine sees, when there are two or more.
  function engineGpus() {
    const list = S.run.engCheck && Array.isArray(S.run.engCheck.gpus) ? S.run.engCheck.gpus : [];
    return list;
  }

  // The chosen device ids among the engine's GPUs; empty means all.
  function chosenGpus() {
    const ids = engineGpus().map((g) => g.id);
    const stored = (S.settings && Array.isArray(S.settings.gpu_devices)) ? S.settings.gpu_devices : [];
    return stored.filter((id) => ids.includes(id));
  }

  function gpuPickHtml() {
    const gpus = engineGpus();
    if (gpus.length < 2) return '';
    const sel = chosenGpus();
    const chips = [`<button class="chip${sel.length ? '' : ' on'}" data-act="pickGpu" data-id="" title="模型自动分到几张卡上，能跑更大的模型">全部 ${gpus.length} 张</button>`];
    for (const g of gpus) {
      const size = g.mib ? ` · ${Math.round(num(g.mib) / 1024)} GB` : '';
      chips.push(`<button class="chip${sel.includes(g.id) ? ' on' : ''}" data-act="pickGpu" data-id="${esc(g.id)}" title="${esc(g.id)}">` +
        `<span data-noi18n>${esc(shortGpu(g.name))}</span>${size}</button>`);
    }
    const dirty = S.server.running && S.run.gpuDirty
      ? '<p class="dirty">重新启动模型后生效 <button class="btn soft sm" data-act="restartModel">立即重启</button></p>' : '';
    return `<div class="opt gpu-pick"><div class="opt-title">使用哪张显卡</div><div class="chips">${chips.join('')}</div>` +
      `<p class="muted help">选「全部」会把模型分到几张卡上，能跑更大的模型；只选一张更稳定，另一张可以留给画图、游戏。</p>${dirty}</div>`;
  }

  // Saves the settings with `key` set to `value`; the page's value goes back when the save fails.
  async function saveOption(key, value) {
    const before = S.settings[key];
    S.settings[key] = value;
    try {
      await call('save_settings', { settings: S.settings });
      return true;
    } catch (e) {
      S.settings[key] = before;
      render();
      return false;
    }
  }

  Object.assign(actions, {
    fillArgs() {
      S.run.argsDraft = editableArgs(S.run.plan ? S.run.plan.command : '');
      S.run.argsOpen = true;
      render();
      const box = $('#customArgs');
      if (box) box.focus();
    },
    async saveArgs() {
      const path = S.run.path;
      let ignored = null;
      try {
        ignored = await call('set_custom_args', { path, args: String(S.run.argsDraft || '') });
      } catch (e) {
        return;
      }
      const names = Array.isArray(ignored) ? ignored : [];
      if (names.length) toast(`已保存（${names.join(' ')} 由软件管理，已忽略）`, 5000);
      else if (runningThis()) toast('已保存，重新启动模型后生效', 5000);
      else toast('已保存，启动模型时生效', 5000);
      S.run.argsOpen = true;
      await refreshPlan();
    },
    async clearArgs() {
      S.run.argsDraft = '';
      try {
        await call('set_custom_args', { path: S.run.path, args: '' });
      } catch (e) {
        return;
      }
      toast('已恢复自动参数');
      await refreshPlan();
    },
    async pickGpu(d) {
      if (!S.settings) return;
      const next = pickGpu(chosenGpus(), d.id || '', engineGpus().map((g) => g.id));
      if (!(await saveOption('gpu_devices', next))) return;
      if (S.server.running) S.run.gpuDirty = true;
      try {
        await refreshPlan();
      } catch (e) {
        // The plan stays as it was.
      }
      render();
    },
    async setPerf(d) {
      if (!S.settings) return;
      const change = setPerf(S.settings, d.k, d.v);
      if (!change) return;
      if (!(await saveOption(change[0], change[1]))) return;
      if (d.k !== 'restart' && S.server.running) S.run.perfDirty = true;
      render();
    },
    async toggleLan() {
      if (!S.settings) return;
      if (!(await saveOption('lan_access', !S.settings.lan_access))) return;
      if (S.server.running) toast('重新启动模型后生效');
      await refreshPlan();
    },
  });

  provides('run', { argsHtml, gpuPickHtml, isLanOn });
})();
