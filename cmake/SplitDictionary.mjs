// Splits the translation dictionary (the joined i18n-dict.js: the keys and the rows of every language)
// into one file per language, "i18n-<lang>.js", each holding only the keys and that language's list as
// `I18N_DICT`, so a page in English, Japanese or Korean loads and parses its own rows only.
//
// The build runs it on the joined file (cmake/Assets.cmake); tests/ui/served_files.mjs calls
// `splitDictionary` to model the same files.
//
//   node cmake/SplitDictionary.mjs <joined i18n-dict.js> <output folder>
import fs from 'node:fs';
import path from 'node:path';
import process from 'node:process';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

export const DICTIONARY_LANGUAGES = ['en', 'ja', 'ko'];

// {name: text} of the per-language files made from the text of the whole dictionary.
export function splitDictionary(text) {
  const ctx = vm.createContext({});
  vm.runInContext(`${text}\n;globalThis.__dictionary = JSON.stringify(I18N_DICT);`, ctx);
  const dict = JSON.parse(ctx.__dictionary);
  const files = {};
  for (const lang of DICTIONARY_LANGUAGES) {
    const one = { k: dict.k, [lang]: dict[lang] };
    files[`i18n-${lang}.js`] =
      `// The translation dictionary's keys and their "${lang}" rows, made by the build from i18n-dict.js.\n` +
      `const I18N_DICT = ${JSON.stringify(one)};\n`;
  }
  return files;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [input, folder] = process.argv.slice(2);
  fs.mkdirSync(folder, { recursive: true });
  for (const [name, text] of Object.entries(splitDictionary(fs.readFileSync(input, 'utf8')))) {
    fs.writeFileSync(path.join(folder, name), text);
  }
}
