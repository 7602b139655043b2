// markdown.js — the reduced Markdown of model answers, rendered to HTML in one pass over the lines.
//
// `MD.render(text, renderCode)` answers {html, codes}: fenced code blocks go to the caller's
// `renderCode(block)` (block = {lang, text, index, closed}), whose markup is placed where the block
// stands; `closed` is false while a model is still writing the block. Blocks: fences, headings 1 to 4,
// rules, quotes, tables, flat lists and paragraphs; inline: code spans, **bold**, *italic* and links to
// http(s) addresses, which open in the system browser through the shell's `extLink` action. Nothing
// nests, and everything the renderer does not build itself is escaped, so model output never becomes
// markup. The finished HTML then passes DOMPurify (purify.js) with an allow-list of exactly the
// elements and attributes this renderer, the highlighter and the chat's code boxes write: a second
// gate should a rule above ever let markup through. `MD.esc(text)` is the escaping the renderer uses.
// No state is kept between calls.
(() => {
  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  function esc(text) {
    return (text === null || text === undefined ? '' : String(text)).replace(/[&<>"']/g, (c) => ESC[c]);
  }

  const FENCE = /^\s*(```|~~~)([A-Za-z0-9_+#.-]*)\s*$/;
  const HEADING = /^(#{1,4})[ \t]+(.*)$/;
  const RULE = /^\s*(?:-{3,}|\*{3,})\s*$/;
  const QUOTE = /^\s*>/;
  const TABLE_ROW = /^\s*\|.*\|\s*$/;
  const TABLE_SEP = /^\s*\|?\s*:?-{2,}/;
  const LIST = /^\s*([-*+]|\d+[.)])[ \t]+(\S.*)$/;
  const BLANK = /^\s*$/;

  // Placeholders of code spans while the rest of a line is escaped and marked up; the two
  // private-use characters are taken out of the text first, so an answer cannot forge one.
  const HOLD_OPEN = '\uE000';
  const HOLD_CLOSE = '\uE001';

  function inline(text) {
    const held = [];
    let s = String(text).replace(/[\uE000\uE001]/g, '\uFFFD');
    s = s.replace(/`([^`\n]+)`/g, (m, code) => {
      held.push(`<code class="inl">${esc(code)}</code>`);
      return `${HOLD_OPEN}${held.length - 1}${HOLD_CLOSE}`;
    });
    s = esc(s);
    s = s.replace(/\*\*([^*\n]+)\*\*/g, '<strong>$1</strong>');
    s = s.replace(/(^|[^*])\*([^*\n]+)\*(?!\*)/g, '$1<em>$2</em>');
    s = s.replace(/\[([^\]\n]+)\]\((https?:\/\/[^)\s]+)\)/g,
      (m, label, url) => `<a href="${url}" data-act="extLink" data-url="${url}" title="${url}">${label}</a>`);
    return s.replace(/\uE000(\d+)\uE001/g, (m, i) => held[Number(i)]);
  }

  function cells(line) {
    const t = line.trim();
    return t.slice(1, t.length > 1 ? -1 : 1).split('|').map((c) => inline(c.trim()));
  }

  function defaultCode(block) {
    return `<pre><code>${esc(block.text)}</code></pre>`;
  }

  // The markup before the gate.
  function build(text, renderCode) {
    const lines = (text === null || text === undefined ? '' : String(text)).replace(/\r\n/g, '\n').split('\n');
    const out = [];
    const codes = [];
    let para = [];
    const closePara = () => {
      if (para.length) out.push(`<p>${para.map(inline).join('<br>')}</p>`);
      para = [];
    };
    const code = renderCode || defaultCode;

    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      const fence = FENCE.exec(line);
      if (fence) {
        closePara();
        const mark = fence[1];
        const body = [];
        let closed = false;
        for (i++; i < lines.length; i++) {
          if (lines[i].trim().startsWith(mark)) {
            closed = true;
            break;
          }
          body.push(lines[i]);
        }
        const block = { lang: fence[2].toLowerCase(), text: body.join('\n'), index: codes.length, closed };
        codes.push(block);
        out.push(String(code(block) ?? ''));
        continue;
      }
      if (BLANK.test(line)) {
        closePara();
        continue;
      }
      const heading = HEADING.exec(line);
      if (heading) {
        closePara();
        const n = heading[1].length;
        out.push(`<h${n}>${inline(heading[2])}</h${n}>`);
        continue;
      }
      if (RULE.test(line)) {
        closePara();
        out.push('<hr>');
        continue;
      }
      if (QUOTE.test(line)) {
        closePara();
        const quoted = [];
        for (; i < lines.length && QUOTE.test(lines[i]); i++) quoted.push(lines[i].replace(/^\s*> ?/, ''));
        i--;
        out.push(`<blockquote>${quoted.map(inline).join('<br>')}</blockquote>`);
        continue;
      }
      if (TABLE_ROW.test(line) && i + 1 < lines.length && TABLE_SEP.test(lines[i + 1])) {
        closePara();
        const head = cells(line);
        const rows = [];
        for (i += 2; i < lines.length && TABLE_ROW.test(lines[i]); i++) rows.push(cells(lines[i]));
        i--;
        out.push(`<table><thead><tr>${head.map((c) => `<th>${c}</th>`).join('')}</tr></thead><tbody>` +
          rows.map((r) => `<tr>${r.map((c) => `<td>${c}</td>`).join('')}</tr>`).join('') + '</tbody></table>');
        continue;
      }
      const item = LIST.exec(line);
      if (item) {
        closePara();
        const tag = /\d/.test(item[1]) ? 'ol' : 'ul';
        const items = [];
        for (let m; i < lines.length && (m = LIST.exec(lines[i])); i++) items.push(`<li>${inline(m[2])}</li>`);
        i--;
        out.push(`<${tag}>${items.join('')}</${tag}>`);
        continue;
      }
      para.push(line);
    }
    closePara();
    return { html: out.join(''), codes };
  }

  // What may pass the gate: the elements and attributes of the Markdown above, the highlighter's
  // spans, and the code boxes of the chat (bar, buttons, lights); actions only those a reply offers;
  // addresses (href, data-url) only http(s), checked by the hook below.
  const ALLOWED_TAGS = ['p', 'br', 'strong', 'em', 'code', 'a', 'h1', 'h2', 'h3', 'h4', 'hr', 'blockquote',
    'table', 'thead', 'tbody', 'tr', 'th', 'td', 'ul', 'ol', 'li', 'pre', 'span', 'div', 'i', 'button'];
  const ALLOWED_ATTR = ['class', 'href', 'title', 'type', 'aria-label', 'disabled'];
  const ALLOWED_ACTS = ['extLink', 'copyCode', 'saveCode', 'previewCode'];
  const SAFE_URL = /^https?:\/\//i;

  let purifier = null;

  function gate() {
    if (purifier) return purifier;
    const make = typeof window !== 'undefined' ? window.DOMPurify : undefined;
    if (typeof make !== 'function' || typeof make.sanitize !== 'function') return null;
    purifier = make(window);
    purifier.addHook('uponSanitizeAttribute', (node, data) => {
      if (data.attrName === 'data-act' && !ALLOWED_ACTS.includes(data.attrValue)) data.keepAttr = false;
      if ((data.attrName === 'data-url' || data.attrName === 'href') && !SAFE_URL.test(data.attrValue)) data.keepAttr = false;
    });
    return purifier;
  }

  const PURIFY_CONFIG = {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: true,
    ALLOW_ARIA_ATTR: false,
  };

  // The HTML through the gate; without DOMPurify (outside a page) as built.
  function clean(html) {
    const p = gate();
    return p ? p.sanitize(html, PURIFY_CONFIG) : html;
  }

  function render(text, renderCode) {
    const built = build(text, renderCode);
    return { html: clean(built.html), codes: built.codes };
  }

  window.MD = Object.freeze({ render, esc, clean });
})();
