// The served page files as one whole: every file index.html loads (script or style sheet) is embedded,
// and no global name is declared by two of the classic scripts (they share one global scope: a second
// `const` of a name stops its whole script, a second function silently replaces the first).
//
//   node tests/ui/served_files.mjs <folder> [<name>=<file> ...]   exits 1 and lists the faults
//
// The folder is the one the build embeds (its bundles.json joined as the build joins it); name=file
// adds a file embedded from elsewhere (the OpenCC port). Every .js file counts, loaded from index.html
// or written in by another script. Every test that loads the page reads it through `servedFiles`.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as acorn from '../lint/node_modules/acorn/dist/acorn.mjs';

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

// The faults of a set of served files: {name: text}.
// `units` are the scripts as written, for the check of declarations: by default the served files; with
// joined files, their sources one by one (a function declared again further down one joined file would
// silently replace the first).
export function servedFaults(files, units = files) {
  const faults = [];
  const html = files['index.html'];
  if (html === undefined) return ['index.html is not embedded'];
  const loaded = [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g), ...html.matchAll(/<link\b[^>]*\bhref="([^"]+)"/g)];
  for (const [, src] of loaded) {
    if (!Object.hasOwn(files, src)) faults.push(`index.html loads ${src}, which is not embedded`);
  }
  const declaredBy = new Map();
  for (const name of Object.keys(units).filter((f) => f.endsWith('.js')).sort()) {
    let names;
    try {
      names = topLevelNames(units[name]);
    } catch (e) {
      faults.push(`${name} does not parse: ${e.message}`);
      continue;
    }
    for (const n of new Set(names)) {
      if (declaredBy.has(n)) faults.push(`global ${n} is declared by both ${declaredBy.get(n)} and ${name}`);
      else declaredBy.set(n, name);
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
// flat files and, in place of a joined file, each of its sources under its path ("app/run.js").
export function servedFiles(dir, extras = [], faults = null, units = null) {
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
  }
  for (const rel of sources) fail(`${rel} is joined into no served file (add it to bundles.json)`);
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
  const files = servedFiles(dir, extras, faults, units);
  faults.push(...servedFaults(files, units));
  for (const f of faults) console.error(f);
  process.exit(faults.length ? 1 : 0);
}
