// The kit's formats and escaping: the number formats every page shows, `esc` for every data text that
// enters markup, `$` for the first element that matches. Sizes below 1 GB are told in whole MB (at
// least 1), so a small file never reads "0.0 GB"; nothing at all stays "0.0 GB".
(() => {
  const GB = 1073741824;
  const MB = 1048576;

  const $ = (selector, root = document) => root.querySelector(selector);

  const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  function esc(value) {
    return (value === null || value === undefined ? '' : String(value)).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
  }

  function num(value) {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }

  function fmtMB(bytes) {
    return `${Math.max(1, Math.round(bytes / MB))} MB`;
  }

  function fmtGB(bytes) {
    const b = num(bytes);
    if (b > 0 && b < GB) return fmtMB(b);
    const g = b / GB;
    return `${g >= 100 ? g.toFixed(0) : g.toFixed(1)} GB`;
  }

  function fmtSize(bytes) {
    const b = num(bytes);
    if (b > 0 && b < GB) return fmtMB(b);
    const g = b / GB;
    if (g >= 1000) return `${(g / 1024).toFixed(1)} TB`;
    return `${g >= 10 ? g.toFixed(0) : g.toFixed(1)} GB`;
  }

  function fmtSpeed(bytesPerSecond) {
    const b = num(bytesPerSecond);
    if (b >= 1048576) return `${(b / 1048576).toFixed(1)} MB/s`;
    return `${(b / 1024).toFixed(0)} KB/s`;
  }

  function fmtTps(tokensPerSecond) {
    const t = num(tokensPerSecond);
    if (t >= 10) return `约 ${t.toFixed(0)} tok/s`;
    if (t >= 1) return `约 ${t.toFixed(1)} tok/s`;
    return '不到 1 tok/s';
  }

  provides('kit', { GB, $, esc, num, fmtGB, fmtSize, fmtSpeed, fmtTps });
})();
