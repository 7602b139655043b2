// The frame every page file fills: the first source of the served app.js (ui/bundles.json joins the
// page scripts from their folders: ui/app/kit/ first, then the shell and one folder per page).
//
// The page scripts are classic scripts sharing one global scope. A source file is one closure; into
// that scope it puts only its `PAGES` entry, its entries of the handler tables `actions` and
// `changeHandlers`, the namespace of its rules (what the node tests drive), and the names other files
// call, declared in one list: `provides(owner, {name, ...})`, the closure's last statement. A name
// provided twice throws at load (the second would silently replace the first). Before anything runs,
// the served-files check (tests/ui/served_files.mjs) refuses a name provided twice, a key added twice
// to `actions`, `changeHandlers` or `modalSteps`, a call to a name no file provides, a bare call into a
// file loaded later (those go through the shell's `later`), and a file over its budget of global names.
//
// Places that several files fill (the settings page's sections, the composer's buttons) are registries:
// each file adds its own entries, and the place draws them in their `order`.

// Name → the file (owner) that provides it.
const PROVIDED = new Map();

// A name the window has of its own (a built-in such as `fetch`) is refused too; the names the window
// takes from elements with an id (`#toast`) are not its own and give way.
function provides(owner, names) {
  for (const [name, value] of Object.entries(names)) {
    if (PROVIDED.has(name) || Object.prototype.hasOwnProperty.call(globalThis, name)) {
      throw new Error(`${owner} provides ${name}, which ${PROVIDED.get(name) || 'the page'} has already`);
    }
    PROVIDED.set(name, owner);
    globalThis[name] = value;
  }
}

// The handler tables of the page's routing attributes, each filled by the files with
// `Object.assign(actions, {...})`: `actions` name → handler(dataset, element, event) for clicks inside
// `data-act="<name>"`, `changeHandlers` name → handler(element) for changes inside `data-change`.
const actions = {};
const changeHandlers = {};

// A place several files add entries to: `add(id, {order, html(context)})` (an id once),
// `list()` in the order of `order` (equal orders in the order added), `html(context)` every entry's
// markup for `context`, joined.
function registry(what) {
  const entries = [];
  return Object.freeze({
    add(id, entry) {
      if (entries.some((e) => e.id === id)) throw new Error(`${what} ${id} is added twice`);
      entries.push({ order: 0, ...entry, id });
      entries.sort((a, b) => a.order - b.order);
    },
    list: () => entries.slice(),
    html: (context) => entries.map((e) => e.html(context) || '').join(''),
  });
}

// The settings page's sections below its own cards (remote providers, MCP servers, ...): `html()`.
const SETTINGS_SECTIONS = registry('settings section');
// The buttons under a message box: `html({page})`, page "chat" or "agent"; an entry draws nothing
// for a page it does not serve.
const COMPOSER_BUTTONS = registry('composer button');
