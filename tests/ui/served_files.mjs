// The served page files as one whole: every file index.html loads (script or style sheet) is embedded,
// and the classic scripts, which share one global scope, keep to the rules of their rooms
// (ui/app/kit/rooms.js):
// - no global name is put into the scope by two scripts (a second `const` of a name stops its whole
//   script, a second function silently replaces the first): top-level declarations, the names of
//   `provides(owner, {...})` lists and `window.X = ...` assignments all count;
// - no key is added twice to `actions`, `changeHandlers` or `modalSteps` (`Object.assign(table, {...})`,
//   `table.key = ...` or the table's own literal): a later file would silently replace the handler;
// - every name a script uses without declaring it is put into the scope by some script, or is the
//   browser's or the language's own, or a vendor script's (`VENDOR_GLOBALS`); a bare call of a function
//   that only a file loaded later provides is a fault (such calls go through `later`, which skips them
//   while that file is not loaded; tests/ui/later.test.mjs checks its names);
// - a script puts at most `NAME_BUDGET` names into the scope.
//
//   node tests/ui/served_files.mjs <folder> [<name>=<file> ...]   exits 1 and lists the faults
//
// The folder is the one the build embeds (its bundles.json joined as the build joins it); name=file
// adds a file embedded from elsewhere (the OpenCC port, DOMPurify). Every .js file counts, loaded from
// index.html or written in by another script; a joined file is checked source by source. Every test
// that loads the page reads it through `servedFiles`.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { splitDictionary } from '../../cmake/SplitDictionary.mjs';
import * as acorn from '../lint/node_modules/acorn/dist/acorn.mjs';
import { analyze } from '../lint/node_modules/eslint-scope/lib/index.js';

const GLOBALS = JSON.parse(fs.readFileSync(new URL('../lint/node_modules/globals/globals.json', import.meta.url), 'utf8'));
// The names the language and the browser give every script.
const OWN_GLOBALS = new Set([...Object.keys(GLOBALS.builtin), ...Object.keys(GLOBALS.browser)]);

// The global names of the vendor scripts, which are embedded as they come and not read for names.
export const VENDOR_GLOBALS = { 'opencc-cn2t.js': ['OpenCC'], 'purify.js': ['DOMPurify'] };

// The most names one script may put into the global scope.
export const NAME_BUDGET = 10;

const TABLES = { actions: 'action', changeHandlers: 'change handler', modalSteps: 'dialog step' };

// The names a classic script declares at its top level.
export function topLevelNames(source) {
  const names = [];
  const pattern = (node) => {
    if (!node) return;
    if (node.type === 'Identifier') names.push(node.name);
    else if (node.type === 'ObjectPattern') node.properties.forEach((p) => pattern(p.type === 'RestElement' ? p.argument : p.value));
    else if (node.type === 'ArrayPattern') node.elements.forEach(pattern);
    else if (node.type === 'RestElement') pattern(node.argument);
    else if (node.type === 'AssignmentPattern') pattern(node.left);
  };
  const tree = acorn.parse(source, { ecmaVersion: 'latest', sourceType: 'script' });
  for (const node of tree.body) {
    if (node.type === 'FunctionDeclaration' || node.type === 'ClassDeclaration') names.push(node.id.name);
    else if (node.type === 'VariableDeclaration') node.declarations.forEach((d) => pattern(d.id));
  }
  return names;
}

// Every node of an ESTree tree with its parent, depth first.
function walk(node, visit, parent = null) {
  if (!node || typeof node.type !== 'string') return;
  visit(node, parent);
  for (const [key, value] of Object.entries(node)) {
    if (key === 'type' || key === 'start' || key === 'end' || key === 'range') continue;
    if (Array.isArray(value)) value.forEach((v) => walk(v, visit, node));
    else if (value && typeof value === 'object') walk(value, visit, node);
  }
}

function keyName(prop) {
  if (prop.type !== 'Property' || prop.computed) return null;
  return prop.key.type === 'Identifier' ? prop.key.name : String(prop.key.value);
}

// The keys of an object literal; `null` for one that cannot be read (a spread or computed key).
function literalKeys(node) {
  if (!node || node.type !== 'ObjectExpression') return null;
  const keys = node.properties.map(keyName);
  return keys.includes(null) ? null : keys;
}

// What one classic script puts into the global scope and takes from it:
//   declared  top-level declarations          provided  names of its `provides(owner, {...})` lists
//   assigned  names of `window.X = ...` and `globalThis.X = ...` (the browser's own names aside)
//   tables    {actions, changeHandlers, modalSteps}: the keys it adds
//   free      [{name, call}]: names it uses without declaring them (not counting `typeof X`), `call`
//             when used as a function called by its bare name
//   unread    texts of lists and tables the check cannot read (computed keys, spreads)
export function scriptFacts(source) {
  const tree = acorn.parse(source, { ecmaVersion: 'latest', sourceType: 'script', ranges: true });
  const facts = { declared: topLevelNames(source), provided: [], assigned: [], free: [], unread: [],
    tables: Object.fromEntries(Object.keys(TABLES).map((t) => [t, []])) };
  const typeofArgs = new Set();
  const callees = new Set();
  const table = (name, keys, what) => {
    if (keys) facts.tables[name].push(...keys);
    else facts.unread.push(`${what} of ${name}`);
  };
  walk(tree, (node) => {
    if (node.type === 'UnaryExpression' && node.operator === 'typeof' && node.argument.type === 'Identifier') {
      typeofArgs.add(node.argument.start);
    } else if (node.type === 'CallExpression') {
      const c = node.callee;
      if (c.type === 'Identifier') callees.add(c.start);
      if (c.type === 'Identifier' && c.name === 'provides') {
        const keys = literalKeys(node.arguments[1]);
        if (keys) facts.provided.push(...keys);
        else facts.unread.push('a provides list');
      } else if (c.type === 'MemberExpression' && !c.computed && c.object.name === 'Object' && c.property.name === 'assign' &&
        node.arguments[0] && node.arguments[0].type === 'Identifier' && Object.hasOwn(TABLES, node.arguments[0].name)) {
        table(node.arguments[0].name, literalKeys(node.arguments[1]), 'an Object.assign');
      }
    } else if (node.type === 'AssignmentExpression' && node.left.type === 'MemberExpression' &&
      node.left.object.type === 'Identifier') {
      const target = node.left.object.name;
      const name = node.left.computed ? null : node.left.property.name;
      if ((target === 'window' || target === 'globalThis') && name && !OWN_GLOBALS.has(name)) facts.assigned.push(name);
      if (Object.hasOwn(TABLES, target)) table(target, name ? [name] : null, 'an assignment');
    } else if (node.type === 'VariableDeclarator' && node.id.type === 'Identifier' && Object.hasOwn(TABLES, node.id.name)) {
      table(node.id.name, literalKeys(node.init), 'the literal');
    }
  });
  const global = analyze(tree, { ecmaVersion: 2022, sourceType: 'script' }).globalScope;
  const seen = new Map();
  for (const ref of global.through) {
    const id = ref.identifier;
    if (global.set.has(id.name) || typeofArgs.has(id.start)) continue;
    const call = callees.has(id.start);
    if (!seen.has(id.name) || (call && !seen.get(id.name).call)) seen.set(id.name, { name: id.name, call });
  }
  facts.free = [...seen.values()];
  return facts;
}

// The scripts in the order the page runs them: index.html's scripts (those marked to load later
// included), the script i18n.js writes in right after it, and each joined file's sources in their
// order. `joins`: served name → its sources.
function loadOrder(html, units, joins) {
  const order = [];
  for (const [, src] of html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g)) {
    order.push(src);
    if (src === 'i18n.js') order.push('i18n-dict.js', 'opencc-cn2t.js');
  }
  const out = [];
  for (const served of order) {
    for (const unit of joins[served] || [served]) if (Object.hasOwn(units, unit)) out.push({ unit, served, loaded: true });
  }
  // Scripts of no known place (a joined file's sources without `joins`) still count for names.
  for (const unit of Object.keys(units)) {
    if (unit.endsWith('.js') && !out.some((o) => o.unit === unit)) out.push({ unit, served: unit, loaded: false });
  }
  return out;
}

// The faults of a set of served files: {name: text}.
// `units` are the scripts as written, for the checks of names: by default the served files; with joined
// files, their sources one by one (a function declared again further down one joined file would
// silently replace the first), and `joins` (served name → its sources) gives the load order.
export function servedFaults(files, units = files, joins = {}) {
  const faults = [];
  const html = files['index.html'];
  if (html === undefined) return ['index.html is not embedded'];
  const loaded = [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g), ...html.matchAll(/<link\b[^>]*\bhref="([^"]+)"/g)];
  for (const [, src] of loaded) {
    if (!Object.hasOwn(files, src)) faults.push(`index.html loads ${src}, which is not embedded`);
  }
  const scripts = loadOrder(html, units, joins);
  const facts = new Map();
  for (const { unit } of scripts) {
    if (Object.hasOwn(VENDOR_GLOBALS, unit)) {
      facts.set(unit, { declared: VENDOR_GLOBALS[unit], provided: [], assigned: [], free: [], unread: [], tables: {} });
      continue;
    }
    try {
      facts.set(unit, scriptFacts(units[unit]));
    } catch (e) {
      faults.push(`${unit} does not parse: ${e.message}`);
    }
  }
  const providedBy = new Map(); // global name → the script that puts it into the scope
  const tableBy = Object.fromEntries(Object.keys(TABLES).map((t) => [t, new Map()]));
  for (const unit of [...facts.keys()].sort()) {
    const f = facts.get(unit);
    const names = [...new Set([...f.declared, ...f.provided, ...f.assigned])];
    for (const n of names) {
      if (providedBy.has(n)) faults.push(`global ${n} is declared by both ${providedBy.get(n)} and ${unit}`);
      else providedBy.set(n, unit);
    }
    if (names.length > NAME_BUDGET && !Object.hasOwn(VENDOR_GLOBALS, unit)) {
      faults.push(`${unit} puts ${names.length} names into the global scope (budget ${NAME_BUDGET}): ${names.join(', ')}`);
    }
    for (const what of f.unread) faults.push(`${unit}: cannot read ${what} (write the names out)`);
    for (const [t, keys] of Object.entries(f.tables)) {
      for (const k of keys) {
        if (tableBy[t].has(k)) faults.push(`${TABLES[t]} ${k} is added by both ${tableBy[t].get(k)} and ${unit}`);
        else tableBy[t].set(k, unit);
      }
    }
  }
  // Where each script's served file stands in the load order (unknown for a script no page loads).
  const servedAt = new Map();
  for (const { unit, served, loaded } of scripts) {
    if (loaded) servedAt.set(unit, scripts.findIndex((x) => x.served === served));
  }
  for (const [unit, f] of facts) {
    for (const { name, call } of f.free) {
      const provider = providedBy.get(name);
      if (!provider) {
        if (!OWN_GLOBALS.has(name)) faults.push(`${unit} ${call ? 'calls' : 'uses'} ${name}, which no file provides`);
      } else if (call && servedAt.get(provider) > servedAt.get(unit)) {
        faults.push(`${unit} calls ${name} of ${provider}, which loads later: call it through later()`);
      }
    }
  }
  return faults;
}

// Joins page sources as the build does (cmake/JoinFiles.cmake): each text ended by a line break.
export function joinSources(texts) {
  return texts.map((t) => (t === '' || t.endsWith('\n') ? t : `${t}\n`)).join('');
}

// The page files exactly as the build embeds them, {name: text}: the flat files of `dir`, the files
// that `dir`/bundles.json joins from sources (neither the sources nor the manifest are served), and the
// extra name=file pairs. Reading faults (a listed source missing, a source file no bundle joins) go
// into `faults` when given, else throw. `units`, when given, receives every script as written: the
// flat files and, in place of a joined file, each of its sources under its path ("app/run/page.js");
// `joins`, when given, each joined file's sources in order.
export function servedFiles(dir, extras = [], faults = null, units = null, joins = null) {
  const fail = (text) => {
    if (!faults) throw new Error(text);
    faults.push(text);
  };
  const files = {};
  const sources = new Set();
  for (const f of fs.readdirSync(dir, { recursive: true }).map(String).sort()) {
    const full = path.join(dir, f);
    if (!fs.statSync(full).isFile() || f === 'bundles.json') continue;
    if (f.includes(path.sep)) sources.add(f.split(path.sep).join('/'));
    else files[f] = fs.readFileSync(full, 'utf8');
    if (units && !f.includes(path.sep)) units[f] = files[f];
  }
  const manifestFile = path.join(dir, 'bundles.json');
  const manifest = fs.existsSync(manifestFile) ? JSON.parse(fs.readFileSync(manifestFile, 'utf8')) : {};
  for (const [served, parts] of Object.entries(manifest)) {
    if (Object.hasOwn(files, served)) fail(`${served} is both a file and joined by bundles.json`);
    const texts = [];
    for (const rel of parts) {
      if (!sources.has(rel)) {
        fail(`bundles.json joins ${rel} into ${served}, but there is no such file`);
        continue;
      }
      sources.delete(rel);
      texts.push(fs.readFileSync(path.join(dir, rel), 'utf8'));
      if (units) units[rel] = texts.at(-1);
    }
    files[served] = joinSources(texts);
    if (joins) joins[served] = parts.filter((rel) => fs.existsSync(path.join(dir, rel)));
  }
  for (const rel of sources) fail(`${rel} is joined into no served file (add it to bundles.json)`);
  // The dictionary's per-language files, as src/platform/shell/CMakeLists.txt has the build split it
  // (made from the checked sources, so not scripts as written).
  if (Object.hasOwn(files, 'i18n-dict.js')) Object.assign(files, splitDictionary(files['i18n-dict.js']));
  for (const pair of extras) {
    const at = pair.indexOf('=');
    files[pair.slice(0, at)] = fs.readFileSync(pair.slice(at + 1), 'utf8');
    if (units) units[pair.slice(0, at)] = files[pair.slice(0, at)];
  }
  return files;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [dir, ...extras] = process.argv.slice(2);
  const faults = [];
  const units = {};
  const joins = {};
  const files = servedFiles(dir, extras, faults, units, joins);
  faults.push(...servedFaults(files, units, joins));
  for (const f of faults) console.error(f);
  process.exit(faults.length ? 1 : 0);
}
