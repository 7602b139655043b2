// theme.js — the colour theme: follow the system, light or dark.
//
// Runs in the page head before the body is parsed, so the first paint already carries the right
// `data-theme` on the document element (the style sheet switches its colour variables on it). The
// stored preference lives in local storage under `theme` as plain text "light" or "dark"; no key means
// "follow the system". Every time the theme is applied the native title bar is told through the
// `set_window_theme` command; a missing desktop shell or a failing call changes nothing on the page.
// One closure; offers `setTheme(value)` and `themeSelectHtml()` to the scripts loaded after it.
(() => {
  const THEME_DARK_QUERY = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

  // The stored choice, or "auto" when nothing valid is stored or storage is unreadable.
  function themePref() {
    try {
      const v = localStorage.getItem('theme');
      return v === 'light' || v === 'dark' ? v : 'auto';
    } catch (e) {
      return 'auto';
    }
  }

  function applyTheme() {
    const pref = themePref();
    const dark = pref === 'dark' || (pref === 'auto' && !!THEME_DARK_QUERY && THEME_DARK_QUERY.matches);
    document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
    try {
      const shell = window.quillark;
      if (shell && typeof shell.invoke === 'function') {
        Promise.resolve(shell.invoke('set_window_theme', { theme: pref })).catch(() => {});
      }
    } catch (e) {
      // No desktop shell (or it threw synchronously): the page theme alone is applied.
    }
  }

  // Stores "light" or "dark" (anything else means follow the system) and applies it at once.
  function setTheme(value) {
    try {
      if (value === 'light' || value === 'dark') localStorage.setItem('theme', value);
      else localStorage.removeItem('theme');
    } catch (e) {
      // Storage unavailable: the choice lasts for this page only.
    }
    applyTheme();
  }

  function themeSelectHtml() {
    const pref = themePref();
    const opt = (value, label) => `<option value="${value}"${pref === value ? ' selected' : ''}>${label}</option>`;
    return `<select id="st-theme" class="input" style="max-width:260px">` +
      opt('auto', '跟随系统') + opt('light', '浅色') + opt('dark', '深色') + `</select>`;
  }

  applyTheme();
  if (THEME_DARK_QUERY) {
    const follow = () => applyTheme();
    if (THEME_DARK_QUERY.addEventListener) THEME_DARK_QUERY.addEventListener('change', follow);
    else if (THEME_DARK_QUERY.addListener) THEME_DARK_QUERY.addListener(follow);
  }
  document.addEventListener('change', (e) => {
    const t = e.target;
    if (t && t.id === 'st-theme') setTheme(t.value);
  });

  window.setTheme = setTheme;
  window.themeSelectHtml = themeSelectHtml;
})();
