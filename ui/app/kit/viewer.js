// The kit's full view: one overlay above the whole window (`.fullscreen`) holding a node under a bar
// with its title and a close button, such as the full-window preview of a code block. Esc closes it
// before anything else (the shell's keyboard rule asks `closeFull()`), and so does its close button.
(() => {
  // Shows `node` in the full view, in place of any shown before; `title` is the bar's text.
  function openFull(node, title) {
    closeFull();
    const full = document.createElement('div');
    full.className = 'fullscreen';
    full.innerHTML = `<div class="box"><div class="full-bar"><span class="grow">${esc(title)}</span>` +
      '<button type="button" class="btn" data-act="closeFull">关闭</button></div></div>';
    full.querySelector('.box').appendChild(node);
    document.body.appendChild(full);
    return full;
  }

  // Closes the full view; whether one was shown.
  function closeFull() {
    const full = $('.fullscreen');
    if (full) full.remove();
    return !!full;
  }

  Object.assign(actions, {
    closeFull() {
      closeFull();
    },
  });

  provides('kit', { openFull, closeFull });
})();
