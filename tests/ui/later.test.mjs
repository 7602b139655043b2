// Calls from the shell into functions of later page files go through `later`/`callLater` and the
// declared list `LATER` of the shell (ui/app/shell.js): a call naming anything else (a misspelling) fails here, and so does
// a bare `typeof name === 'function'` probe of a global, which would silently skip a misspelt name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { embedded } from './harness.mjs';

const scripts = Object.keys(embedded()).filter((f) => f.endsWith('.js') && !f.startsWith('i18n-') && f !== 'opencc-cn2t.js');
const source = (f) => embedded()[f];

function declared() {
  const m = source('app.js').match(/const LATER = Object\.freeze\((\[[\s\S]*?\])\);/);
  assert.ok(m, 'app.js declares LATER');
  return vm.runInNewContext(m[1]);
}

// [file, name] of every later()/callLater() call.
export function laterCalls(files) {
  const calls = [];
  for (const [file, text] of files) {
    for (const m of text.matchAll(/\b(?:later|callLater)\(\s*['"`]([^'"`]+)['"`]/g)) calls.push([file, m[1]]);
  }
  return calls;
}

test('every call into a later file names a declared function', () => {
  const list = declared();
  const calls = laterCalls(scripts.map((f) => [f, source(f)]));
  assert.ok(calls.length > 0);
  for (const [file, name] of calls) assert.ok(list.includes(name), `${file}: later('${name}') is not declared in LATER`);
  // Each declared name is used (a stale entry would hide a renamed call).
  for (const name of list) assert.ok(calls.some(([, n]) => n === name), `LATER lists ${name}, which nothing calls`);
});

test('a misspelt name throws at the call, a declared one of an unloaded file is skipped', () => {
  const app = source('app.js');
  const part = (re) => app.match(re)[0];
  const ctx = vm.createContext({});
  vm.runInContext(`${part(/const LATER = [\s\S]*?\]\);/)}\n${part(/function later\(name\) \{[\s\S]*?\n\}/)}\n` +
    `${part(/function callLater\(name, \.\.\.args\) \{[\s\S]*?\n\}/)}`, ctx);
  assert.throws(() => vm.runInContext("callLater('fillThumb')", ctx), /not a declared function/);
  assert.equal(vm.runInContext("callLater('fillThumbs')", ctx), undefined);
  vm.runInContext('globalThis.fillThumbs = (n) => n * 2;', ctx);
  assert.equal(vm.runInContext("callLater('fillThumbs', 21)", ctx), 42);
});

test('no script probes a global function with typeof', () => {
  for (const f of scripts) {
    const probes = [...source(f).matchAll(/typeof\s+([A-Za-z_$][\w$]*)\s*===\s*'function'/g)].map((m) => m[1])
      .filter((name) => !/^(f|fn|handler|build)$/.test(name));
    assert.deepEqual(probes, [], `${f} probes ${probes.join(', ')}`);
  }
});
