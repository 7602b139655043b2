// app.js and pages.js (the shell and its page files) in a node vm context without a page frame, for the pure parts of
// the pages: the markup builders and rules. Start-up finds no elements and no desktop shell and stops;
// `zone` is the system time zone the page sees.
import { pageContext, loadServed, evaluate } from './harness.mjs';

export function appContext({ zone = 'Europe/Berlin' } = {}) {
  const page = pageContext();
  Object.assign(page.ctx, {
    setTimeout: () => 0,
    clearTimeout: () => {},
    setInterval: () => 0,
    globalThis: page.ctx,
    Intl: { DateTimeFormat: () => ({ resolvedOptions: () => ({ timeZone: zone }) }) },
  });
  Object.assign(page.ctx.document, {
    querySelector: () => null,
    querySelectorAll: () => [],
    getElementById: () => null,
  });
  loadServed(page.ctx, 'app.js');
  loadServed(page.ctx, 'pages.js');
  // The state record and the context's own Date, reachable from the test.
  evaluate(page.ctx, 'globalThis.S = S; globalThis.Date = Date;');
  return page.ctx;
}
