// The real front end (ui/ with the embedded OpenCC port) in chromium through the page host, with the
// real native side (quillark-testhost, QUILLARK_TESTHOST) behind `window.quillark`.
//
// Options beyond the page host's: `init` (a script run before any page script: the browser's language
// list), `storage` (local storage at the first paint), `colorScheme`, `clock` (fake timers from the
// start). These take effect through one reload after the page host has opened the page. `calls`
// records every set_window_theme call: the test host has no window to theme, so that one command is
// answered here.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage as openHostPage } from '../../pagehost/pagehost.mjs';
import { UI, OPENCC } from '../harness.mjs';

// The files the build embeds: ui/ and the OpenCC port from ui-vendor (the page host serves one folder).
function embeddedRoot() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-ui-root-'));
  for (const f of fs.readdirSync(UI)) fs.symlinkSync(path.join(UI, f), path.join(dir, f));
  fs.symlinkSync(OPENCC, path.join(dir, 'opencc-cn2t.js'));
  return dir;
}

export const testhost = process.env.QUILLARK_TESTHOST;

export async function openPage({ init = '', storage = {}, colorScheme = 'light', clock = false, commands = {},
  viewport = { width: 860, height: 560 } } = {}) {
  const root = embeddedRoot();
  const calls = [];
  const host = await openHostPage({
    testhost,
    root,
    viewport,
    commands: {
      set_window_theme: async (args) => {
        calls.push(['set_window_theme', args]);
        return null;
      },
      // A command that fails with the text it is given, for the failures the native side cannot be made
      // to answer on demand ("已取消", "NO_GGUF|…").
      test_fail: async (args) => {
        throw args.text;
      },
      ...commands,
    },
  });
  const { page } = host;
  await page.emulateMedia({ colorScheme });
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install();
  await page.evaluate((items) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, storage);
  calls.length = 0;
  await page.reload();
  await page.waitForFunction(() => typeof S === 'object');
  return {
    ...host,
    calls,
    close: async () => {
      await host.close();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}
