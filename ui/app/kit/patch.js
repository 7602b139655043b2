// The kit's in-place rewrite: `patchHtml(el, html)` makes the content of `el` equal to `html` while
// keeping every node that can stay. A live area redrawn often (a streaming answer, the monitor's cards
// every 2 s) then lays out and paints only what changed, and its unchanged nodes keep their state.
// With `{ newText: true }` a changed text gets a new node instead of new data in its old one: WebKitGTK
// runs its frame clock for about half a second after a text node's data changes in place, not after a
// node is replaced, so an area rewritten on a timer (the monitor) lets the window sleep between ticks.
// The default keeps the node, so a selection inside a streamed answer's text survives a frame.
(() => {
  // Makes the attributes of `old` those of `fresh`, touching only the ones that differ.
  function patchAttributes(old, fresh) {
    for (const at of Array.from(old.attributes)) if (!fresh.hasAttribute(at.name)) old.removeAttribute(at.name);
    for (const at of fresh.attributes) if (old.getAttribute(at.name) !== at.value) old.setAttribute(at.name, at.value);
  }

  // Makes the children of `old` equal to those of `fresh`, pair by pair: an equal child stays as it is,
  // a text keeps its node with the new text (with `newText` the fresh node replaces it), an element of
  // the same tag keeps its node with the new attributes and its children patched the same way; any other
  // child is replaced by the fresh one.
  // Children beyond the fresh ones are removed, fresh ones beyond the old are moved in.
  function patchChildren(old, fresh, newText) {
    const a = old.childNodes;
    const b = Array.from(fresh.childNodes);
    let i = 0;
    for (; i < b.length && i < a.length; i++) {
      const x = a[i];
      const y = b[i];
      if (x.isEqualNode(y)) continue;
      if (x.nodeType === 3 && y.nodeType === 3 && !newText) {
        x.data = y.data;
      } else if (x.nodeType === 1 && y.nodeType === 1 && x.namespaceURI === y.namespaceURI && x.tagName === y.tagName) {
        patchAttributes(x, y);
        patchChildren(x, y, newText);
      } else {
        old.replaceChild(y, x);
      }
    }
    while (a.length > i) old.removeChild(a[i]);
    for (; i < b.length; i++) old.appendChild(b[i]);
  }

  function patchHtml(el, html, { newText = false } = {}) {
    const fresh = document.createElement('template');
    fresh.innerHTML = html;
    patchChildren(el, fresh.content, newText);
  }

  provides('kit', { patchHtml });
})();
