// The routing of page events to the named handlers (listeners on the document, bubble phase unless
// noted): clicks inside `data-act` to `actions` (held until the later files have run when its handler's
// file has not run yet), changes inside `data-change` to `changeHandlers`,
// submissions of `data-submit` forms to the current page's `submit`, keystrokes in `data-input` fields
// into `S.run` (drafts that survive a redraw), the open state of `data-open` boxes into `S.run`; and the
// keyboard rules: F11 full screen, Esc (the full view, then the dialog, then full screen), Enter.
(() => {
  function closestData(target, attr) {
    return target && target.closest ? target.closest(`[${attr}]`) : null;
  }

  // Clicks on an action whose file had not run yet (the pages and files loaded after the first
  // drawing): handled, in order, once the later files have run (`runHeldClicks`).
  const held = [];

  document.addEventListener('click', (ev) => {
    const el = closestData(ev.target, 'data-act');
    if (!el) return;
    const handler = actions[el.dataset.act];
    if (typeof handler !== 'function' && S.laterFiles) return;
    if (el.tagName === 'A') ev.preventDefault();
    if (typeof handler === 'function') handler(el.dataset, el, ev);
    else held.push([el, ev]);
  });

  function runHeldClicks() {
    for (const [el, ev] of held.splice(0)) {
      const handler = actions[el.dataset.act];
      if (typeof handler === 'function') handler(el.dataset, el, ev);
    }
  }

  document.addEventListener('change', (ev) => {
    const el = closestData(ev.target, 'data-change');
    if (!el) return;
    const handler = changeHandlers[el.dataset.change];
    if (typeof handler === 'function') handler(el);
  });

  document.addEventListener('submit', (ev) => {
    const el = closestData(ev.target, 'data-submit');
    if (!el) return;
    ev.preventDefault();
    pageHook(S.page, 'submit', el.dataset.submit, el);
  });

  document.addEventListener('input', (ev) => {
    const el = closestData(ev.target, 'data-input');
    if (!el) return;
    const name = el.dataset.input;
    S.run[name] = el.value;
    if (name === 'argsDraft') {
      const save = $('[data-act="saveArgs"]');
      const saved = (S.run.plan && S.run.plan.custom_args) || '';
      if (save) save.disabled = String(el.value).trim() === String(saved).trim();
    }
  });

  // Toggle events do not bubble: caught on the way down. A box that render() rebuilt open fires a toggle
  // event too; its state is already recorded, and scrolling its log to the end then would undo the log
  // position render() has just put back.
  document.addEventListener('toggle', (ev) => {
    const box = ev.target;
    if (!box || box.tagName !== 'DETAILS' || !box.dataset.open) return;
    if (S.run[box.dataset.open] === box.open) return;
    S.run[box.dataset.open] = box.open;
    const logs = box.open ? box.querySelector('#logs') : null;
    if (logs) logs.scrollTop = logs.scrollHeight;
  }, true);

  // Enter in the message box sends (Shift+Enter and an input method's composition keep their line break
  // or candidate; the agent page takes the key first in its own listener); Enter on a list item or an
  // attached picture clicks it.
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'F11') {
      ev.preventDefault();
      toggleFullscreen();
      return;
    }
    if (ev.key === 'Escape') {
      const modalOpen = !!S.modal;
      const fullOpen = closeFull();
      if (S.modal && !S.modal.keep) closeModal();
      if (!fullOpen && !modalOpen && S.fullscreen) toggleFullscreen(false);
      return;
    }
    if (ev.key === 'Enter') {
      const t = ev.target;
      if (t && t.id === 'msgInput') {
        if (ev.shiftKey || ev.isComposing || ev.keyCode === 229) return;
        ev.preventDefault();
        callLater('sendMessage');
        return;
      }
      if (t && t.classList && (t.classList.contains('ci') || t.classList.contains('aimg'))) t.click();
    }
  });

  provides('shell', { runHeldClicks });
})();
