// The front-end shell's state: the one state record `S`, the registered pages `PAGES`, and the calls
// into the files loaded after app.js.
//
// `S` holds the facts several pages share at its top (`server`, `settings`, `overview`, `engine`,
// `catalog`, `local`, `net`, `accel`, the downloads, the model source, the reply under way) and each
// page's own state under its name (`S.run`, `S.models`, `S.chat`, ...), added by the page's file
// when it loads. Page functions read it; handlers change it and then redraw (or rewrite a small live
// area in place); loaders and event listeners that change a shared fact call `changed(key)`.

const S = {
  page: 'overview',
  laterFiles: false, // the files index.html marks `text/x-later` have run (loadLaterFiles)
  settings: null,
  overview: null,
  engine: null,
  catalog: null,
  local: null,
  localError: '',
  server: { running: false, ready: false },
  net: { hf_ok: true, gh_ok: true, checked: false },
  accel: { lines: [] },
  downloads: {},
  dlBase: {},
  thinking: store.get('thinking', true),
  streaming: false,
  abort: null,
  modal: null,
};

// The registered pages by name. Each page file adds one entry:
//
//   PAGES.models = {
//     build: pageModels,      // (page) => the markup of #main; required
//     shows: ['catalog'],     // the data keys it shows: changed(key) redraws it only for these
//     keep: ['#board'],       // live nodes a redraw takes out and puts back (canvas, video, ...)
//     panes: true,            // #main does not scroll: the page's inner panes do
//     thread() {},            // the chat or task the page shows (curThread)
//     open(data) {},          // go() to the page from a link with data-* (a tab): before it is drawn
//     enter() {},             // after go() made the page current and rendered it: its loaders, timers
//     leave() {},             // before go() makes another page current: stops its timers
//     save() {},              // just before render() rebuilds #main from this page's own markup: view
//     restore(saved) {},      // state to carry across, put back right after (undefined on entering)
//     submit(name, form) {},  // a form of the page with data-submit="<name>" was submitted
//   };
//
// Every member but `build` is optional. A page that no file has registered shows its empty page.
const PAGES = {};

// The functions of page files loaded after app.js (index.html marks them `text/x-later`) that the
// files of app.js, or a later file of one loaded before it, call: declared once here. They are reached
// only through `later(name)`, which throws for a name not in this list, so a misspelt call fails at
// once (tests/ui checks every call against the list); while the file that provides a function is not
// loaded, `later` gives null and `callLater` does nothing.
const LATER = Object.freeze([
  'agPerm', 'agentPathRefusal',
  'attachChips', 'canvasDrop', 'chatJobRefresh', 'chatListWrap', 'chatMediaHtml', 'chatMediaKind', 'checkUpdate',
  'engineGpuWarn', 'engineHealthWarn', 'fillThumbs', 'fmtSecs', 'imageModelsPane', 'llmComplete', 'llmFetch',
  'loadCardBody', 'loadImageData', 'localFetch', 'mcpMenuHtml', 'mountBoard', 'msgActionsHtml', 'msgEditorHtml', 'pageCanvas', 'qName',
  'refreshNodes', 'resumePausedChat', 'retryLast', 'sendMediaMessage', 'sendMessage', 'srcButton', 'srcReady',
  'stepsHtml', 'stepsOpenKey', 'stopChatMedia', 'syncSidePrev', 'usingApi',
]);

function later(name) {
  if (!LATER.includes(name)) throw new Error(`later(${name}): not a declared function of a later file`);
  const f = globalThis[name];
  return typeof f === 'function' ? f : null;
}

function callLater(name, ...args) {
  const f = later(name);
  return f ? f(...args) : undefined;
}
