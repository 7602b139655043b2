// The real front end (ui/ with the embedded OpenCC port) in chromium through the page host, with the
// real native side (quillark-testhost, QUILLARK_TESTHOST) behind `window.quillark`.
//
// The page host answers `set_window_theme` itself, as the window does, and keeps the last theme asked
// for in `theme` ("light", "dark" or "system").
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage as openHostPage } from '../../pagehost/pagehost.mjs';
import { embedded, OPENCC, PURIFY } from '../harness.mjs';
import { servedFiles } from '../served_files.mjs';

// The files the build embeds, joined as it joins them (the page host serves one flat folder); `ui`: the
// page files of another tree instead of this one's (to compare two builds of the front end).
function embeddedRoot(ui) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillark-ui-root-'));
  const files = ui ? servedFiles(ui, [`opencc-cn2t.js=${OPENCC}`, `purify.js=${PURIFY}`]) : embedded();
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

export const testhost = process.env.QUILLARK_TESTHOST;

// The browser's language list comes from the storage key "test-langs" when a test sets it.
const LANGUAGE_HOOK = `(() => {
  const stored = localStorage.getItem('test-langs');
  if (!stored) return;
  const list = JSON.parse(stored);
  Object.defineProperty(navigator, 'languages', { get: () => list });
  Object.defineProperty(navigator, 'language', { get: () => list[0] || '' });
})();`;

// Opens the front end. `reset({languages, storage, colorScheme})` starts it again on the same page and
// native side with that browser language list, local storage and colour scheme; `clock` installs fake
// timers for the life of the page; `env` is more environment for the test host; `ui` serves the page
// files of another tree's ui/ folder.
export async function openPage({ clock = false, commands = {}, viewport = { width: 860, height: 560 }, env = {},
  timezoneId, outside, ui } = {}) {
  const root = embeddedRoot(ui);
  const host = await openHostPage({
    testhost,
    root,
    viewport,
    env,
    timezoneId,
    outside,
    commands: {
      // A command that fails with the text it is given, for the failures the native side cannot be made
      // to answer on demand ("已取消", "NO_GGUF|…").
      test_fail: async (args) => {
        throw args.text;
      },
      ...commands,
    },
  });
  const { page } = host;
  await page.addInitScript(LANGUAGE_HOOK);
  if (clock) await page.clock.install();
  const reset = async ({ languages = null, storage = {}, colorScheme = 'light' } = {}) => {
    await page.emulateMedia({ colorScheme });
    await page.evaluate(([items, langs]) => {
      localStorage.clear();
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      if (langs) localStorage.setItem('test-langs', JSON.stringify(langs));
    }, [storage, languages]);
    host.theme = null;
    await page.reload();
    await page.waitForFunction(() => typeof S === 'object' && S.local !== null && S.laterFiles);
  };
  await reset();
  const closeHost = host.close;
  return Object.assign(host, {
    reset,
    close: async () => {
      await closeHost();
      fs.rmSync(root, { recursive: true, force: true });
    },
  });
}
