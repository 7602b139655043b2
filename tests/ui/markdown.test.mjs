// The Markdown renderer (ui/markdown.js) and the code highlighter (ui/highlight.js) as tables of
// answers and their markup. The DOMPurify gate after them is tested in Chromium (browser/apis.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import vm from 'node:vm';
import fs from 'node:fs';
import { pageContext, load, UI } from './harness.mjs';

function renderers() {
  const { ctx } = pageContext();
  load(ctx, path.join(UI, 'markdown.js'));
  load(ctx, path.join(UI, 'highlight.js'));
  return ctx;
}

const { MD, HL } = renderers();

// Code blocks are shown as [[lang|closed|text]] so the tables read as the blocks the chat receives.
const md = (text) => MD.render(text, (b) => `[[${b.lang}|${b.closed}|${b.text}]]`).html;

const MD_CASES = [
  ['an answer ending inside a fence: an open block with the rest', 'see\n```py\nprint(1)\n\n# x',
    '<p>see</p>[[py|false|print(1)\n\n# x]]'],
  ['"```js" closes a python block', '```python\na = 1\n```js\nafter', '[[python|true|a = 1]]<p>after</p>'],
  ['tildes, blanks around the fence, a language of + # . -', '  ~~~C++  \nint x;\n~~~', '[[c++|true|int x;]]'],
  ['four backticks open no fence', '````\nx', '<p>````<br>x</p>'],
  ['headings 1 to 4', '# a\n#### d', '<h1>a</h1><h4>d</h4>'],
  ['"#####" is a paragraph', '##### five', '<p>##### five</p>'],
  ['"#" without a blank is a paragraph', '#tag', '<p>#tag</p>'],
  ['bold, italic, a code span that keeps its stars', 'a **b** *c* `*d*`',
    '<p>a <strong>b</strong> <em>c</em> <code class="inl">*d*</code></p>'],
  ['an https link opens outside through extLink', '[doc](https://x.test/a?b=1&c=2)',
    '<p><a href="https://x.test/a?b=1&amp;c=2" data-act="extLink" data-url="https://x.test/a?b=1&amp;c=2" ' +
    'title="https://x.test/a?b=1&amp;c=2">doc</a></p>'],
  ['ftp and javascript links stay text', '[f](ftp://x.test/a) [j](javascript:alert(1))',
    '<p>[f](ftp://x.test/a) [j](javascript:alert(1))</p>'],
  ['a quote in a link address stays inside the attribute', '[q](https://x.test/"onclick="y)',
    '<p><a href="https://x.test/&quot;onclick=&quot;y" data-act="extLink" data-url="https://x.test/&quot;onclick=&quot;y" ' +
    'title="https://x.test/&quot;onclick=&quot;y">q</a></p>'],
  ['raw HTML shows as text', '<b>hi</b> & \'x\'', '<p>&lt;b&gt;hi&lt;/b&gt; &amp; &#39;x&#39;</p>'],
  ['"2024. was a year" starts a numbered list', '2024. was a year', '<ol><li>was a year</li></ol>'],
  ['one list of all marker kinds, no nesting, numbered by its first marker', '- a\n  * b\n3) c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
  ['a rule of stars and one of dashes', '***\n - - -\n---', '<hr><ul><li>- -</li></ul><hr>'],
  ['quote lines lose ">" and one blank, blocks inside stay text', '> # a\n>  b\nc', '<blockquote># a<br> b</blockquote><p>c</p>'],
  ['a table with inline cells, alignment ignored, rows not padded', '| a | **b** |\n|:--|--:|\n| `1` |\n| x | y | z |\nafter',
    '<table><thead><tr><th>a</th><th><strong>b</strong></th></tr></thead><tbody><tr><td><code class="inl">1</code></td></tr>' +
    '<tr><td>x</td><td>y</td><td>z</td></tr></tbody></table><p>after</p>'],
  ['a bar line without a separator is a paragraph', '| a |\n| b |', '<p>| a |<br>| b |</p>'],
  ['CRLF, line breaks kept, a blank line ends the paragraph', 'l1\r\nl2\r\n\r\np2', '<p>l1<br>l2</p><p>p2</p>'],
  ['placeholder characters of the text cannot forge a code span', '\uE0000\uE001 `x`', '<p>\uFFFD0\uFFFD <code class="inl">x</code></p>'],
  ['null is empty', null, ''],
];

test('Markdown: blocks and inline text', () => {
  for (const [name, text, want] of MD_CASES) assert.equal(md(text), want, name);
});

test('Markdown: each fenced block reaches the callback once, in order, with its index', () => {
  const seen = [];
  const out = MD.render('```\na\n```\ntext\n```SH\nb\n```\n```js\nc', (b) => {
    seen.push({ ...b });
    return `<${b.index}>`;
  });
  const blocks = [
    { lang: '', text: 'a', index: 0, closed: true },
    { lang: 'sh', text: 'b', index: 1, closed: true },
    { lang: 'js', text: 'c', index: 2, closed: false },
  ];
  assert.deepEqual(seen, blocks);
  assert.deepEqual(JSON.parse(JSON.stringify(out.codes)), blocks);
  assert.equal(out.html, '<0><p>text</p><1><2>');
  assert.equal(MD.render('```\n<b>', undefined).html, '<pre><code>&lt;b&gt;</code></pre>');
  assert.equal(MD.esc(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
});

const s = (cls, text) => `<span class="t-${cls}">${text}</span>`;

const HL_CASES = [
  ['no language, not JSON: the generic settings', 'if (x) {', '', `${s('kw', 'if')} (x) {`],
  ['no language, begins with "{": JSON keys, strings, literals, numbers, comments', '{"a": [1, true, "x"]} // c', '',
    `{${s('attr', '&quot;a&quot;')}: [${s('num', '1')}, ${s('lit', 'true')}, ${s('str', '&quot;x&quot;')}]} ${s('com', '// c')}`],
  ['no language, a tag: HTML', ' <b id=x>&amp;</b>', '',
    ` ${s('punc', '&lt;')}${s('tag', 'b')} ${s('attr', 'id')}=${s('str', 'x')}${s('punc', '&gt;')}${s('lit', '&amp;amp;')}` +
    `${s('punc', '&lt;/')}${s('tag', 'b')}${s('punc', '&gt;')}`],
  ['PowerShell: Verb-Noun, option, scoped variable', 'Get-ChildItem -Path $env:TEMP', 'PowerShell',
    `${s('fn', 'Get-ChildItem')} ${s('attr', '-Path')} ${s('var', '$env:TEMP')}`],
  ['PowerShell keywords in any case, block comments', 'FOREACH <# a\nb #> x', 'ps1', `${s('kw', 'FOREACH')} ${s('com', '&lt;# a\nb #&gt;')} x`],
  ['python: triple strings across lines, hash comments, function names, literals', 'def f():\n  """a\n"""  # c\n  return None', 'py',
    `${s('kw', 'def')} ${s('fn', 'f')}()${s('op', ':')}\n  ${s('str', '&quot;&quot;&quot;a\n&quot;&quot;&quot;')}  ${s('com', '# c')}\n  ${s('kw', 'return')} ${s('lit', 'None')}`],
  ['js: template strings, types, built-ins, numbers with suffix', 'new Map(`a\n${b}`, Math.PI, 1_000n, 0xFF)', 'ts',
    `${s('kw', 'new')} ${s('fn', 'Map')}(${s('str', '`a\n${b}`')}, ${s('bi', 'Math')}.PI, ${s('num', '1_000n')}, ${s('num', '0xFF')})`],
  ['c: preprocessor, block comment to the end', '#include <a.h>\n/* open', 'c++',
    `${s('kw', '#include')} ${s('op', '&lt;')}a.h${s('op', '&gt;')}\n${s('com', '/* open')}`],
  ['rust: attributes, no single-quoted strings, no decorators', "#[derive(Debug)]\nfn f<'a>() @x", 'rs',
    `${s('kw', '#[derive(Debug)]')}\n${s('kw', 'fn')} f${s('op', '&lt;')}'a${s('op', '&gt;')}() @x`],
  ['java family: decorators and types', '@Override\nclass Foo', 'kotlin', `${s('dec', '@Override')}\n${s('kw', 'class')} ${s('ty', 'Foo')}`],
  ['shell: variables, options, hash comment only after a blank', 'echo $HOME ${X} $1 # c\nls -la --x=1 a#b', 'bash',
    `${s('kw', 'echo')} ${s('var', '$HOME')} ${s('var', '${X}')} ${s('var', '$1')} ${s('com', '# c')}\n` +
    `ls ${s('attr', '-la')} ${s('attr', '--x')}${s('op', '=')}${s('num', '1')} a#b`],
  ['sql and lua: case-insensitive keywords, dash comments', 'SELECT a FROM t -- c', 'lua',
    `${s('kw', 'SELECT')} a ${s('kw', 'FROM')} t ${s('com', '-- c')}`],
  ['php variables and hash comments', '$x = 1; # c', 'php', `${s('var', '$x')} ${s('op', '=')} ${s('num', '1')}; ${s('com', '# c')}`],
  ['batch: rem and :: lines are comments, %%i and %x% variables', 'REM a\n :: b\necho %%i %x%', 'cmd',
    `${s('com', 'REM a')}\n${s('com', ' :: b')}\n${s('kw', 'echo')} ${s('var', '%%i')} ${s('var', '%x%')}`],
  ['css: at-rule, selectors outside braces, properties and keywords inside', '@media x {}\n.a, #b:hover p { margin: 0 auto !important; color: #fff }', 'scss',
    `${s('kw', '@media')} ${s('tag', 'x')} ${s('punc', '{')}${s('punc', '}')}\n${s('fn', '.a')}${s('punc', ',')} ${s('fn', '#b')}${s('kw', ':hover')} ${s('tag', 'p')} ` +
    `${s('punc', '{')} ${s('attr', 'margin')}${s('punc', ':')} ${s('num', '0')} ${s('lit', 'auto')} ${s('punc', '!')}${s('lit', 'important')}${s('punc', ';')} ` +
    `${s('attr', 'color')}${s('punc', ':')} ${s('num', '#fff')} ${s('punc', '}')}`],
  ['html: script content as js, style content as css, comments', '<script>let a</script><style>p{}</style><!-- c', 'vue',
    `${s('punc', '&lt;')}${s('tag', 'script')}${s('punc', '&gt;')}${s('kw', 'let')} a${s('punc', '&lt;/')}${s('tag', 'script')}${s('punc', '&gt;')}` +
    `${s('punc', '&lt;')}${s('tag', 'style')}${s('punc', '&gt;')}${s('tag', 'p')}${s('punc', '{')}${s('punc', '}')}` +
    `${s('punc', '&lt;/')}${s('tag', 'style')}${s('punc', '&gt;')}${s('com', '&lt;!-- c')}`],
  ['yaml, toml, ini lines', 'a: 1 # c\nb = yes\n[s]\n- i\n; n\nc: "q"', 'toml',
    `${s('attr', 'a')}: ${s('num', '1')}${s('com', ' # c')}\n${s('attr', 'b')} = ${s('lit', 'yes')}\n${s('tag', '[s]')}\n- ${s('str', 'i')}\n` +
    `${s('com', '; n')}\n${s('attr', 'c')}: ${s('str', '&quot;q&quot;')}`],
  ['diff lines', '+a\n-b\n@@ x\n c', 'patch', `${s('add', '+a')}\n${s('del', '-b')}\n${s('fn', '@@ x')}\n c`],
  ['escaped only: the plain names', '<i>"x"</i>', 'Markdown', '&lt;i&gt;&quot;x&quot;&lt;/i&gt;'],
  ['an unknown language goes through the generic settings', 'fn x', 'cobol', `${s('kw', 'fn')} x`],
];

test('highlighter: languages and token classes', () => {
  for (const [name, text, lang, want] of HL_CASES) assert.equal(HL.highlight(text, lang), want, name);
  assert.equal(HL.highlight(null, null), '');
});

test('highlighter: over 80,000 characters only escaped; at 80,000 highlighted', () => {
  const at = 'if <x>;'.repeat(80000 / 7 + 1).slice(0, 80000);
  assert.ok(HL.highlight(at, 'js').includes('<span'));
  const over = `${at}x`;
  assert.equal(HL.highlight(over, 'js'), over.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;'));
});

// Texts of almost 80,000 characters full of openers without their closing quote, bracket or comment
// end. A scanner that needed the closing part would try again at every opener (quadratic time); ours
// takes the first opener's token to the end of the text, so the whole text comes back as the tokens
// listed here (count of spans, the class of the first), with every character in place. The vm time-out
// only keeps a regression from hanging the suite.
test('highlighter: unterminated strings, comments, tags and attributes are one token each', () => {
  const n = 79990;
  const inputs = [
    ['js', `"${'\\"'.repeat(n / 2 - 1)}`, 1, 'str'],
    ['js', '`'.padEnd(n, '\\`'), 1, 'str'],
    ['py', "'''".padEnd(n, "\\'"), 1, 'str'],
    ['rs', '#['.repeat(n / 2), 1, 'kw'],
    ['c', '/*'.padEnd(n, ' *'), 1, 'com'],
    ['ps', '<#'.repeat(n / 2), 1, 'com'],
    ['html', `<a b="${"<a b='".repeat(n / 6 - 1)}`, 4, 'punc'],
    ['html', `<!--${'<!--'.repeat(n / 4 - 1)}`, 1, 'com'],
    ['css', `"${'\\"'.repeat(n / 2 - 1)}`, 1, 'str'],
    ['json', `"${'\\"'.repeat(n / 2 - 1)}`, 1, 'str'],
    ['', `${'a'.repeat(n - 1)}(`, 1, 'fn'],
  ];
  const { ctx } = pageContext();
  vm.runInContext(fs.readFileSync(path.join(UI, 'highlight.js'), 'utf8'), ctx);
  const unescape = (h) => h.replace(/<[^>]+>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');
  for (const [lang, text, spans, first] of inputs) {
    ctx.input = [text, lang];
    assert.ok(text.length <= 80000);
    const out = vm.runInContext('HL.highlight(input[0], input[1])', ctx, { timeout: 60000 });
    const classes = [...out.matchAll(/<span class="t-(\w+)">/g)].map((m) => m[1]);
    const name = `${lang}: ${text.slice(0, 12)}…`;
    assert.deepEqual([classes.length, classes[0]], [spans, first], name);
    assert.equal(unescape(out), text, name);
  }
});
