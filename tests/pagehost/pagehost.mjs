// The page host: shows the front-end pages in Debian's chromium headless shell (no network) with the same
// `window.quillark` API as the desktop shell, relaying `invoke` to a spawned quillark-testhost and its
// events back to the page. Tests only; it never ships and opens no listening socket.
//
//   const host = await openPage({testhost, root: 'ui'});
//   await host.page.click('#nav-models');
//   await host.close();
//
// The page files are read from `root` (the folder the build embeds, so the bytes are the same) and
// served under the origin http://quillark.localhost by request interception: nothing resolves or
// listens. Requests to any other host than 127.0.0.1 / localhost are aborted, so a page can reach the
// local model server but never the internet. The page gets the product's bridge script
// (src/platform/shell/bridge/bridge.js) with a token of its own. As in the window, the API exists only
// in the top frame, a call from any other frame or without the token is refused, main-frame navigation
// away from the origin is refused, and a link that opens a new window is recorded in `opened` instead.
import {spawn} from 'node:child_process';
import {randomBytes} from 'node:crypto';
import {mkdtempSync, readFileSync, rmSync, mkdirSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, extname, join, normalize, sep} from 'node:path';
import {fileURLToPath} from 'node:url';
import {createInterface} from 'node:readline';
import {chromium} from 'playwright-core';

export const ORIGIN = 'http://quillark.localhost';
// The program's version, as the build takes it: the project version of the top CMakeLists.txt.
export const VERSION = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'CMakeLists.txt'), 'utf8')
  .match(/project\(Quillark VERSION ([0-9.]+)/)[1];

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.jpg': 'image/jpeg',
  '.webp': 'image/webp', '.ico': 'image/x-icon', '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8',
};

// The browsers: Debian's headless shell, the lighter headless build of chromium (no browser window
// behind the page), and the full chromium. The shell is run as its binary: Debian's launcher in
// /usr/bin only starts it from a shell script that adds nothing. The full one keeps Debian's launcher,
// which sets the flags of its /etc/chromium.d.
export const HEADLESS_SHELL = '/usr/lib/chromium/chromium-headless-shell';
export const CHROMIUM = '/usr/bin/chromium';

// The chromium flags that keep it off the network and out of the user's profile.
export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// The product's bridge script (a function expression, called with its settings as the window does).
export const BRIDGE = new URL('../../src/platform/shell/bridge/bridge.js', import.meta.url).pathname;
const HANDLER = 'quillark';

// What the page host injects into every frame at document start: the window's message handler
// (`window.webkit.messageHandlers.quillark`, visible in every frame there too) on the page host's
// binding, then the product's bridge with this run's token. The bridge itself acts only in the top
// frame of ORIGIN.
function initScript(token) {
  const port = `(() => {
  const host = window.__quillarkHost;
  if (typeof host !== 'function' || window.webkit) return;
  const port = {postMessage: (text) => host(String(text))};
  Object.defineProperty(window, 'webkit', {value: {messageHandlers: {${HANDLER}: port}}});
})();\n`;
  const config = {token, handler: HANDLER, version: VERSION, origin: ORIGIN};
  return `${port}${readFileSync(BRIDGE, 'utf8').trimEnd()}(${JSON.stringify(config)});\n`;
}

// A running quillark-testhost with its own HOME and XDG folders.
export class TestHost {
  constructor(path, env) {
    this.home = mkdtempSync(join(tmpdir(), 'quillark-pagehost-'));
    const h = this.home;
    this.child = spawn(path, [], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: {...process.env, HOME: h, XDG_DATA_HOME: join(h, 'data'), XDG_CONFIG_HOME: join(h, 'config'),
        XDG_CACHE_HOME: join(h, 'cache'), ...env},
    });
    this.pending = new Map();
    this.nextId = 1;
    this.onEvent = () => {};
    createInterface({input: this.child.stdout}).on('line', (line) => {
      const m = JSON.parse(line);
      if ('event' in m) return this.onEvent(m.event, m.payload);
      const done = this.pending.get(m.id);
      if (!done) return;
      this.pending.delete(m.id);
      done('err' in m ? {err: m.err} : {ok: m.ok});
    });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    this.child.on('exit', () => {
      for (const done of this.pending.values()) done({err: 'quillark-testhost ended'});
      this.pending.clear();
    });
  }

  call(cmd, args) {
    return this.send({cmd, args});
  }

  // One request line with a fresh id; resolves with {ok} or {err}.
  send(request) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(JSON.stringify({...request, id}) + '\n');
    });
  }

  async close() {
    this.child.stdin.end();
    await Promise.race([this.exited, new Promise((r) => setTimeout(r, 5000))]);
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
    rmSync(this.home, {recursive: true, force: true, maxRetries: 20, retryDelay: 50});
  }
}

// Opens `page` of `root` in chromium. Options:
//   testhost    path of quillark-testhost (required)
//   chromium    the browser's executable (default HEADLESS_SHELL; CHROMIUM for the full browser)
//   root        folder of the page files (default: ui/ of this repository)
//   page        file to open (default 'index.html')
//   userDataDir chromium profile; default a new empty folder, removed at close (pass one to keep
//               local storage across two openPage calls)
//   commands    {name: async (args, host) => result} answered here before the test host (tests' own
//               calls); throw a string to reject
//   env         extra environment of the test host
//   viewport    {width, height} (default 1240 x 800)
//   timezoneId  the system time zone the page sees (default the machine's)
//   outside     {origin: async (url, request) => ({status, body, contentType})}: answers requests to an
//               outside origin here (a test's stand-in for a service under ".invalid"); every other
//               outside request is still refused
// Returns {page, context, opened (addresses links tried to open), console (messages and page errors),
//          commands (every command the page called, {cmd, args}, in order), home (the test host's home
//          folder), dialogs(answers) (queues answers of the test host's file dialogs: null, a path or a
//          list of paths each), native(cmd, args) (a command of the test host itself, rejecting with its
//          error text), emit(name, payload), fullscreen, theme, exited (the test host's exit code,
//          once it ended), close()}. `set_window_theme`,
//          full screen and the version are answered by the page host itself, as the window answers them.
export async function openPage(options) {
  const root = normalize(options.root ?? new URL('../../ui', import.meta.url).pathname);
  const ownProfile = !options.userDataDir;
  const userDataDir = options.userDataDir ?? mkdtempSync(join(tmpdir(), 'quillark-chromium-'));
  mkdirSync(userDataDir, {recursive: true});
  const testhost = new TestHost(options.testhost, options.env ?? {});
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: options.chromium ?? HEADLESS_SHELL,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: options.viewport ?? {width: 1240, height: 800},
    locale: options.locale ?? 'zh-CN',
    ...(options.timezoneId ? {timezoneId: options.timezoneId} : {}),
  });
  // The window lets the page reach the local model server on the loopback; chromium asks first.
  await context.grantPermissions(['local-network-access'], {origin: ORIGIN});
  const page = context.pages()[0] ?? await context.newPage();
  const host = {page, context, opened: [], console: [], commands: [], home: testhost.home, fullscreen: false,
    theme: 'system', exited: testhost.exited};
  // A command answered by the test host, bypassing `commands` (for a test's own answer that wraps it).
  host.native = async (cmd, args) => {
    const reply = await testhost.call(cmd, args);
    if ('err' in reply) throw reply.err;
    return reply.ok;
  };
  host.dialogs = async (answers) => {
    const reply = await testhost.send({dialogs: answers});
    if ('err' in reply) throw new Error(reply.err);
  };

  // Events: queued and flushed once per turn, as data.
  let queue = [];
  let flushing = false;
  host.emit = (name, payload) => {
    queue.push([name, payload]);
    if (flushing) return;
    flushing = true;
    setImmediate(async () => {
      const batch = JSON.stringify(queue);
      queue = [];
      flushing = false;
      await page.evaluate((b) => window.__quillarkEvents && window.__quillarkEvents(b), batch).catch(() => {});
    });
  };
  testhost.onEvent = host.emit;

  const token = randomBytes(16).toString('hex');
  await context.exposeBinding('__quillarkHost', async (source, text) => {
    if (source.frame !== page.mainFrame() || !source.frame.url().startsWith(ORIGIN + '/')) {
      throw new Error('page message from outside the app\'s top frame');
    }
    // As the window reads it: whole, no NUL byte, this run's token.
    if (typeof text !== 'string' || text.includes('\0')) throw new Error('page message holds a NUL byte');
    const msg = JSON.parse(text);
    if (!msg || msg.t !== token) throw new Error('page message without this window\'s token');
    let reply;
    if (msg.k === 'invoke') host.commands.push({cmd: msg.cmd, args: msg.args});
    if (msg.k === 'is_fullscreen') reply = {ok: host.fullscreen};
    else if (msg.k === 'set_fullscreen') { host.fullscreen = !!msg.on; reply = {ok: null}; }
    else if (msg.k === 'invoke' && msg.cmd === 'set_window_theme' && typeof msg.args?.theme === 'string') {
      // The window's own command: the test host has no window, the page host plays it.
      host.theme = msg.args.theme === 'light' || msg.args.theme === 'dark' ? msg.args.theme : 'system';
      reply = {ok: null};
    } else if (msg.k === 'invoke' && options.commands && Object.hasOwn(options.commands, msg.cmd)) {
      try { reply = {ok: (await options.commands[msg.cmd](msg.args, host)) ?? null}; }
      catch (e) { reply = {err: typeof e === 'string' ? e : String(e && e.message || e)}; }
    } else if (msg.k === 'invoke') reply = await testhost.call(msg.cmd, msg.args);
    else reply = {err: 'unknown page message'};
    return JSON.stringify(reply);
  });
  await context.addInitScript({content: initScript(token)});

  // The page files, the loopback, and nothing else.
  await context.route('**/*', async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    if (url.origin === ORIGIN) {
      const rel = normalize(decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname));
      const file = join(root, rel);
      if (!file.startsWith(root + sep)) return route.fulfill({status: 404, body: 'not found'});
      try {
        return route.fulfill({status: 200, body: readFileSync(file),
          contentType: TYPES[extname(file).toLowerCase()] ?? 'application/octet-stream'});
      } catch {
        return route.fulfill({status: 404, body: 'not found'});
      }
    }
    // A navigation answered 204 leaves the current document in place (an aborted one would replace it
    // with an error page).
    if (request.isNavigationRequest()) {
      let frame = null;
      try { frame = request.frame(); } catch { /* the first load of a new window has no frame yet */ }
      if (frame === page.mainFrame()) return route.fulfill({status: 204});
      if (frame === null || frame.parentFrame() === null) {
        // A link that opens a window goes to the (recording) opener instead.
        host.opened.push(request.url());
        return route.fulfill({status: 204});
      }
    }
    // A test's stand-in for an outside service (the maker's client configuration under ".invalid").
    if (options.outside && Object.hasOwn(options.outside, url.origin)) {
      const reply = await options.outside[url.origin](url, request);
      return route.fulfill({status: reply.status ?? 200, body: reply.body ?? '',
        contentType: reply.contentType ?? 'application/json', headers: {'access-control-allow-origin': '*'}});
    }
    if (url.protocol.startsWith('http') && (url.hostname === '127.0.0.1' || url.hostname === 'localhost')) {
      return route.continue();
    }
    if (url.protocol === 'data:' || url.protocol === 'blob:') return route.continue();
    return route.abort('blockedbyclient');
  });
  // Windows the page opens are closed at once (their address was recorded above).
  context.on('page', (popup) => { if (popup !== page) popup.close().catch(() => {}); });
  page.on('console', (m) => host.console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => host.console.push(`pageerror: ${e.message}`));

  host.close = async () => {
    await context.close().catch(() => {});
    await testhost.close();
    if (ownProfile) rmSync(userDataDir, {recursive: true, force: true, maxRetries: 20, retryDelay: 50});
  };
  await page.goto(`${ORIGIN}/${options.page ?? 'index.html'}`);
  return host;
}
