// The served page files as one whole: every file index.html loads (script or style sheet) is embedded,
// and no global name is declared by two of the classic scripts (they share one global scope: a second
// `const` of a name stops its whole script, a second function silently replaces the first).
//
//   node tests/ui/served_files.mjs <folder> [<name>=<file> ...]   exits 1 and lists the faults
//
// The folder is the one the build embeds; name=file adds a file embedded from elsewhere (the OpenCC
// port). Every .js file counts, loaded from index.html or written in by another script.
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
export function servedFaults(files) {
  const faults = [];
  const html = files['index.html'];
  if (html === undefined) return ['index.html is not embedded'];
  const loaded = [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g), ...html.matchAll(/<link\b[^>]*\bhref="([^"]+)"/g)];
  for (const [, src] of loaded) {
    if (!Object.hasOwn(files, src)) faults.push(`index.html loads ${src}, which is not embedded`);
  }
  const declaredBy = new Map();
  for (const name of Object.keys(files).filter((f) => f.endsWith('.js')).sort()) {
    let names;
    try {
      names = topLevelNames(files[name]);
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

// The files of `dir` (flat, as the page serves them) and the extra name=file pairs.
export function readServed(dir, extras = []) {
  const files = {};
  for (const f of fs.readdirSync(dir)) {
    const full = path.join(dir, f);
    if (fs.statSync(full).isFile()) files[f] = fs.readFileSync(full, 'utf8');
  }
  for (const pair of extras) {
    const at = pair.indexOf('=');
    files[pair.slice(0, at)] = fs.readFileSync(pair.slice(at + 1), 'utf8');
  }
  return files;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [dir, ...extras] = process.argv.slice(2);
  const faults = servedFaults(readServed(dir, extras));
  for (const f of faults) console.error(f);
  process.exit(faults.length ? 1 : 0);
}
