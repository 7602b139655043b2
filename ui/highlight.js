// highlight.js — source code to escaped HTML with token spans ("t-" + class: com, str, kw, num, var,
// attr, dec, fn, ty, lit, bi, op, tag, punc, add, del), coloured by the style sheet.
//
// `HL.highlight(text, language)`: the language name is lower-cased and mapped to a highlighter; html,
// css, json, yaml, diff and bat have scanners of their own, the rest go through one general scanner
// whose combined pattern is built per call from the language's settings and run once from left to
// right (every alternative either fails at once or runs to its end, so an unterminated string or
// comment costs one pass, not one pass per position). Text over 80,000 characters is only escaped, as
// is the text of a language that is not highlighted; a scanner that fails gives the escaped text.
// Everything outside the spans is escaped ("&", "<", ">", '"'). No state is kept between calls.
(() => {
  const MAX_CHARS = 80000;
  const words = (s) => new Set(s.split(' '));

  const KW = {
    c: 'if else for while do switch case default break continue return goto sizeof typedef struct union enum const static extern volatile register inline class public private protected virtual override final new delete this namespace using template typename try catch throw operator friend auto void int long short char float double bool unsigned signed nullptr __global__ __device__ __host__',
    js: 'var let const function return if else for while do switch case default break continue new delete typeof instanceof in of this class extends super import export from as async await yield try catch finally throw void with static get set interface type enum implements declare readonly public private protected abstract namespace keyof',
    py: 'def return if elif else for while break continue pass class import from as try except finally raise with lambda yield global nonlocal assert del in is not and or async await match case',
    rs: 'fn let mut const static if else match for while loop break continue return struct enum impl trait pub use mod crate self super where as in ref move async await dyn unsafe extern type Self',
    go: 'func package import var const type struct interface map chan go defer select return if else for range switch case default break continue fallthrough goto',
    java: 'public private protected class interface extends implements static final abstract void new return if else for while do switch case default break continue try catch finally throw throws import package this super synchronized volatile transient instanceof enum record var val fun func let struct guard',
    php: 'function return if else elseif foreach for while do switch case default break continue class new public private protected static const use namespace try catch finally throw echo print require require_once include include_once array fn match as instanceof extends implements interface trait global isset unset empty',
    sh: 'if then else elif fi for in do done while until case esac function return local export readonly unset shift exit set source alias echo cd sudo apt apt-get pip pip3 npm npx git curl wget chmod chown mkdir rm cp mv cat grep sed awk systemctl docker python python3 cargo',
    ps: 'function param begin process end if elseif else foreach for while do until switch break continue return try catch finally throw trap exit filter in',
    sql: 'select from where insert into values update set delete create table index view drop alter add column primary key foreign references join left right inner outer on group by order having limit offset as and or not is in like between distinct union all case when then else end exists default unique integer text real blob varchar int bigint boolean date timestamp count sum avg min max local function return if elseif then end for do while',
    bat: 'if else for in do goto call set echo exit not exist errorlevel defined setlocal endlocal pause cd start',
  };
  KW.generic = [KW.js, KW.py, KW.c, KW.rs, KW.go].join(' ');
  for (const k of Object.keys(KW)) KW[k] = words(KW[k]);

  const LIT = words('true false null undefined None True False nil NaN Infinity TRUE FALSE NULL');
  const BI = words('self this console print len range str int float list dict tuple println printf fmt std Math JSON Object Array String Number Promise document window');

  const NAMES = {
    js: 'js javascript jsx ts typescript tsx mjs node',
    html: 'html htm xml svg vue',
    py: 'py python py3',
    rs: 'rs rust',
    go: 'go golang',
    java: 'java kotlin kt swift scala dart cs csharp',
    c: 'c h cpp c++ cc hpp cuda cu',
    sh: 'sh bash shell zsh console dockerfile docker makefile make',
    ps: 'ps powershell ps1 pwsh',
    bat: 'bat cmd batch',
    css: 'css scss less',
    json: 'json jsonc json5',
    yaml: 'yaml yml toml ini conf env',
    sql: 'sql sqlite mysql postgres lua',
    diff: 'diff patch',
    php: 'php',
    plain: 'md markdown text txt plain plaintext log output',
  };
  const LANG = new Map();
  for (const [hl, names] of Object.entries(NAMES)) for (const n of names.split(' ')) LANG.set(n, hl);

  // Pieces of the general scanner's pattern (no capturing groups inside).
  const C_BLOCK = '/\\*[\\s\\S]*?(?:\\*/|$)';
  const C_LINE = '//[^\\n]*';
  const HASH_LINE = '#[^\\n]*';

  // Settings per language: keywords, comments (block, line), preprocessor/attribute pattern,
  // variables, and the switches.
  const SETTINGS = {
    c: { kw: KW.c, block: C_BLOCK, line: C_LINE, pre: '#[ \\t]*[a-z]+' },
    js: { kw: KW.js, block: C_BLOCK, line: C_LINE, backtick: true },
    java: { kw: KW.java, block: C_BLOCK, line: C_LINE },
    rs: { kw: KW.rs, block: C_BLOCK, line: C_LINE, pre: '#!?\\[[^\\]\\n]*\\]?', noSingle: true, noDec: true },
    go: { kw: KW.go, block: C_BLOCK, line: C_LINE, backtick: true },
    php: { kw: KW.php, block: C_BLOCK, line: `${C_LINE}|${HASH_LINE}`, vars: '\\$\\w+' },
    py: { kw: KW.py, line: HASH_LINE, triple: true },
    sh: {
      kw: KW.sh, line: '(?<![\\w$\\\\])#[^\\n]*', vars: '\\$\\{[^}\\n]*\\}?|\\$\\w+|\\$[@*#?$!0-9]',
      options: true, dashed: true, noDec: true,
    },
    ps: {
      kw: KW.ps, block: '<#[\\s\\S]*?(?:#>|$)', line: HASH_LINE, vars: '\\$\\{[^}\\n]*\\}?|\\$(?:\\w+:)?\\w+',
      options: true, ci: true, verbNoun: true, dashed: true,
    },
    sql: { kw: KW.sql, block: C_BLOCK, line: '--[^\\n]*', ci: true },
    bat: { kw: KW.bat, vars: '%[\\w~:]+%|%%?\\w', ci: true, noDec: true },
    generic: { kw: KW.generic, block: C_BLOCK, line: `${C_LINE}|${HASH_LINE}` },
  };

  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
  const e = (s) => s.replace(/[&<>"]/g, (c) => ESC[c]);
  const span = (cls, s) => `<span class="t-${cls}">${e(s)}</span>`;

  // ---- General scanner ----

  function generalPattern(st) {
    const alts = [];
    const add = (kind, re) => {
      if (re) alts.push([kind, re]);
    };
    add('com', st.block);
    add('com', st.line);
    add('kw', st.pre);
    if (st.triple) add('str', '"""[\\s\\S]*?(?:"""|$)|\'\'\'[\\s\\S]*?(?:\'\'\'|$)');
    add('str', '"(?:\\\\.|[^"\\\\\\n])*"?');
    if (!st.noSingle) add('str', "'(?:\\\\.|[^'\\\\\\n])*'?");
    if (st.backtick) add('str', '`(?:\\\\[\\s\\S]|[^`\\\\])*`?');
    add('num', '\\b(?:0[xX][0-9a-fA-F_]+|0[bB][01_]+|\\d[\\d_]*(?:\\.\\d[\\d_]*)?(?:[eE][+-]?\\d+)?)[A-Za-z]*');
    add('var', st.vars);
    if (st.options) add('attr', '(?<![A-Za-z0-9_-])--?[A-Za-z][\\w-]*');
    if (!st.noDec) add('dec', '@[A-Za-z_][\\w.]*');
    add('id', st.dashed ? '[A-Za-z_][\\w-]*' : '[A-Za-z_$][\\w$]*');
    add('op', '[+\\-*/%=<>!&|^~?:]+');
    return { kinds: alts.map((a) => a[0]), re: new RegExp(alts.map((a) => `(${a[1]})`).join('|'), 'g') };
  }

  function identClass(word, text, end, st) {
    if (st.kw.has(word) || (st.ci && st.kw.has(word.toLowerCase()))) return 'kw';
    if (LIT.has(word)) return 'lit';
    if (BI.has(word)) return 'bi';
    if (st.verbNoun && /^[A-Za-z]+-[A-Za-z]+$/.test(word)) return 'fn';
    if (/^[ \t]*\(/.test(text.slice(end, end + 40))) return 'fn';
    if (/^[A-Z][a-z0-9]/.test(word)) return 'ty';
    return '';
  }

  function general(text, st) {
    const { kinds, re } = generalPattern(st);
    let out = '';
    let at = 0;
    let m;
    while ((m = re.exec(text)) !== null) {
      if (m[0] === '') {
        re.lastIndex = m.index + 1;
        continue;
      }
      const g = m.findIndex((v, i) => i > 0 && v !== undefined);
      let kind = kinds[g - 1];
      const end = m.index + m[0].length;
      if (kind === 'id') kind = identClass(m[0], text, end, st);
      out += e(text.slice(at, m.index)) + (kind ? span(kind, m[0]) : e(m[0]));
      at = end;
    }
    return out + e(text.slice(at));
  }

  // ---- CSS ----

  const CSS_LIT = words('important auto none inherit initial unset');

  function css(text) {
    const re = new RegExp([
      '(/\\*[\\s\\S]*?(?:\\*/|$))',
      '("(?:\\\\.|[^"\\\\\\n])*"?|\'(?:\\\\.|[^\'\\\\\\n])*\'?)',
      '(@[\\w-]+)',
      '(#[0-9a-fA-F]{3,8}(?![\\w-]))',
      '((?:\\d+(?:\\.\\d+)?|\\.\\d+)(?:px|em|rem|%|vh|vw|s|ms|deg|fr|ch)?(?![\\w-]))',
      '((?:--[\\w-]+|[A-Za-z-][\\w-]*)(?=\\s*:(?!:)))',
      '([.#]?-?[A-Za-z_][\\w-]*|::?[A-Za-z-][\\w-]*)',
      '([{}:;,()>+~*!])',
    ].join('|'), 'g');
    let out = '';
    let at = 0;
    let depth = 0;
    let m;
    while ((m = re.exec(text)) !== null) {
      out += e(text.slice(at, m.index));
      at = m.index + m[0].length;
      const [t, com, str, rule, colour, numb, prop, name, punc] = m;
      if (com !== undefined) out += span('com', t);
      else if (str !== undefined) out += span('str', t);
      else if (rule !== undefined) out += span('kw', t);
      else if (colour !== undefined || numb !== undefined) out += span('num', t);
      else if (punc !== undefined) {
        if (t === '{') depth++;
        else if (t === '}') depth = Math.max(0, depth - 1);
        out += span('punc', t);
      } else if (prop !== undefined && depth > 0) out += span('attr', t);
      else {
        const word = prop !== undefined ? prop : name;
        if (depth > 0) {
          if (word.startsWith(':')) out += span('punc', ':') + (CSS_LIT.has(word.slice(1)) ? span('lit', word.slice(1)) : e(word.slice(1)));
          else out += CSS_LIT.has(word) ? span('lit', word) : e(word);
        } else if (word.startsWith('.') || word.startsWith('#')) out += span('fn', word);
        else if (word.startsWith(':')) out += span('kw', word);
        else out += span('tag', word);
      }
    }
    return out + e(text.slice(at));
  }

  // ---- HTML ----

  function html(text) {
    const re = /(<!--[\s\S]*?(?:-->|$)|<![A-Za-z][^>]*>?)|(&[\w#]{1,32};)|(<\/?)([\w:-]+)/g;
    const attr = /(\s+)([^\s"'<>/=]+)(?:(\s*=\s*)("[^"]*"?|'[^']*'?|[^\s>]+))?/y;
    const close = /(\s*)(\/?>)/y;
    let out = '';
    let at = 0;
    let m;
    while ((m = re.exec(text)) !== null) {
      out += e(text.slice(at, m.index));
      if (m[1] !== undefined) out += span('com', m[1]);
      else if (m[2] !== undefined) out += span('lit', m[2]);
      else {
        out += span('punc', m[3]) + span('tag', m[4]);
        let pos = re.lastIndex;
        let a;
        for (attr.lastIndex = pos; (a = attr.exec(text)) !== null; attr.lastIndex = pos) {
          out += e(a[1]) + span('attr', a[2]) + (a[3] !== undefined ? e(a[3]) + span('str', a[4]) : '');
          pos = attr.lastIndex;
        }
        close.lastIndex = pos;
        const c = close.exec(text);
        if (c) {
          out += e(c[1]) + span('punc', c[2]);
          pos = close.lastIndex;
          const name = m[4].toLowerCase();
          if (m[3] === '<' && (name === 'script' || name === 'style')) {
            const endTag = new RegExp(`</${name}`, 'ig');
            endTag.lastIndex = pos;
            const found = endTag.exec(text);
            const end = found ? found.index : text.length;
            const inner = text.slice(pos, end);
            out += name === 'script' ? general(inner, SETTINGS.js) : css(inner);
            pos = end;
          }
        }
        re.lastIndex = pos;
      }
      at = re.lastIndex;
    }
    return out + e(text.slice(at));
  }

  // ---- JSON ----

  function json(text) {
    const re = /("(?:\\.|[^"\\\n])*"?)(?=(\s*:)?)|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|\b(true|false|null)\b|(\/\/[^\n]*)/g;
    let out = '';
    let at = 0;
    let m;
    while ((m = re.exec(text)) !== null) {
      out += e(text.slice(at, m.index));
      at = m.index + m[0].length;
      if (m[1] !== undefined) out += span(m[2] ? 'attr' : 'str', m[1]);
      else if (m[3] !== undefined) out += span('num', m[3]);
      else if (m[4] !== undefined) out += span('lit', m[4]);
      else out += span('com', m[5]);
    }
    return out + e(text.slice(at));
  }

  // ---- YAML, TOML, INI ----

  const YAML_LIT = /^(?:true|false|null|yes|no|on|off|~)$/i;

  function yamlValue(v) {
    const cut = v.search(/\s#/);
    const body = cut >= 0 ? v.slice(0, cut) : v;
    const rest = cut >= 0 ? span('com', v.slice(cut)) : '';
    const t = body.trim();
    if (!t) return e(body) + rest;
    const lead = body.slice(0, body.indexOf(t));
    const trail = body.slice(lead.length + t.length);
    let cls = 'str';
    if (YAML_LIT.test(t)) cls = 'lit';
    else if (/^-?\d+(?:\.\d+)?$/.test(t)) cls = 'num';
    return e(lead) + span(cls, t) + e(trail) + rest;
  }

  function yamlLine(line) {
    if (/^\s*[#;]/.test(line)) return span('com', line);
    let m = /^(\s*)(\[[^\]\n]*\])(.*)$/.exec(line);
    if (m) return e(m[1]) + span('tag', m[2]) + e(m[3]);
    m = /^(\s*(?:- )?)([\w."' -]*?[\w."'-])(\s*[:=])(.*)$/.exec(line);
    if (m) return e(m[1]) + span('attr', m[2]) + e(m[3]) + yamlValue(m[4]);
    m = /^(\s*- )(.*)$/.exec(line);
    if (m) return e(m[1]) + span('str', m[2]);
    return e(line);
  }

  // ---- Line scanners ----

  function diffLine(line) {
    if (line.startsWith('+')) return span('add', line);
    if (line.startsWith('-')) return span('del', line);
    if (line.startsWith('@@')) return span('fn', line);
    return e(line);
  }

  function batLine(line) {
    if (/^\s*(?:rem(?!\w)|::)/i.test(line)) return span('com', line);
    return general(line, SETTINGS.bat);
  }

  const byLine = (fn) => (text) => text.split('\n').map(fn).join('\n');

  const SCANNERS = { html, css, json, yaml: byLine(yamlLine), diff: byLine(diffLine), bat: byLine(batLine) };

  function guess(text) {
    const t = text.trimStart();
    if (t.startsWith('<') && /<\/?[A-Za-z][\w:-]*[\s/>]|<!/.test(t)) return 'html';
    if (t.startsWith('{') || t.startsWith('[')) return 'json';
    return '';
  }

  function highlight(text, language) {
    const src = text === null || text === undefined ? '' : String(text);
    if (src.length > MAX_CHARS) return e(src);
    try {
      const name = String(language || '').toLowerCase();
      let hl = LANG.has(name) ? LANG.get(name) : name;
      if (!hl) hl = guess(src);
      if (hl === 'plain') return e(src);
      if (Object.hasOwn(SCANNERS, hl)) return SCANNERS[hl](src);
      return general(src, Object.hasOwn(SETTINGS, hl) ? SETTINGS[hl] : SETTINGS.generic);
    } catch (err) {
      return e(src);
    }
  }

  window.HL = Object.freeze({ highlight });
})();
