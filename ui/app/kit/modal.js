// The kit's dialogs: one modal dialog on the screen at a time, the others waiting in a queue, first
// asked first shown. `askModal(step, data)` answers a promise once the dialog is answered
// (`answerModal(value)`; its own cancel buttons, a click beside it and Esc answer null through
// `closeModal()`), and each ask is answered exactly once. `S.modal` is the shown dialog's `data`
// (with `step` set when the step is named); a handler that changes it draws it again with
// `renderModal()` and tests `S.modal === data` to know it is still shown.
//
// A step is `{build(data) → markup, open(data), close(data), wide}`: `open` runs when the dialog is
// shown and `close` when it is answered (a dialog that polls starts and stops there); a function is a
// step of its `build` alone. Named steps live in `modalSteps`, where each file adds its own. A `data`
// with `keep` true closes only through its own buttons: neither Esc nor a click beside it answers it.
// `withdrawModal(data, value)` answers one dialog whether it is shown or still waiting (a question
// whose reason went away). A dialog's element marked `data-focus` takes the focus instead of its
// first field.
(() => {
  const modalSteps = {
    custom: (m) => m.html(m),
  };

  // [{step, data, resolve}], the shown dialog first.
  const queue = [];

  function stepOfEntry(entry) {
    const build = typeof entry.step === 'string' ? modalSteps[entry.step] : entry.step;
    return typeof build === 'function' ? { build } : build || {};
  }

  function askModal(step, data = {}) {
    if (typeof step === 'string') data.step = step;
    return new Promise((resolve) => {
      queue.push({ step, data, resolve });
      if (queue.length === 1) show();
    });
  }

  function show() {
    const entry = queue[0];
    S.modal = entry.data;
    const open = stepOfEntry(entry).open;
    if (open) open(entry.data);
    renderModal();
  }

  // Answers the shown dialog with `value` and shows the next one waiting.
  function answerModal(value) {
    const entry = queue.shift();
    if (!entry) return;
    const close = stepOfEntry(entry).close;
    if (close) close(entry.data);
    S.modal = null;
    if (queue.length) show();
    else renderModal();
    entry.resolve(value);
  }

  function closeModal() {
    answerModal(null);
  }

  // Answers the dialog asked with `data` with `value`: the shown one as `answerModal` does, a waiting
  // one unseen. A dialog answered already is left alone.
  function withdrawModal(data, value) {
    const at = queue.findIndex((e) => e.data === data);
    if (at === 0) answerModal(value);
    else if (at > 0) queue.splice(at, 1)[0].resolve(value);
  }

  // Fills `#modal-host` (made on first use) with the shown dialog, or empties it; focuses its first field.
  function renderModal() {
    let host = $('#modal-host');
    if (!host) {
      host = document.createElement('div');
      host.id = 'modal-host';
      document.body.appendChild(host);
    }
    const entry = queue[0];
    if (!entry) {
      host.innerHTML = '';
      return;
    }
    const step = stepOfEntry(entry);
    const m = entry.data;
    const body = step.build ? step.build(m) : '';
    const wide = m.wide === true || step.wide === true;
    host.innerHTML = `<div class="modal-bg" data-act="modalBg"><div class="modal${wide ? ' modal-wide' : ''}" ` +
      `role="dialog" aria-modal="true">${body}</div></div>`;
    const first = host.querySelector('[data-focus]') || host.querySelector('input, textarea');
    if (first) first.focus();
  }

  Object.assign(actions, {
    closeModal() {
      closeModal();
    },
    modalBg(d, el, ev) {
      if (ev && ev.target === el && !(S.modal && S.modal.keep)) closeModal();
    },
  });

  provides('kit', { modalSteps, askModal, answerModal, closeModal, withdrawModal, renderModal });
})();
