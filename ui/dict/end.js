// The last of the dictionary files: the rows of all of them as the four parallel lists of equal length
// that i18n.js reads (`k`, `en`, `ja`, `ko`).
const I18N_DICT = (() => {
  const dict = { k: [], en: [], ja: [], ko: [] };
  for (const [k, en, ja, ko] of I18N_ROWS) {
    dict.k.push(k);
    dict.en.push(en);
    dict.ja.push(ja);
    dict.ko.push(ko);
  }
  return dict;
})();
