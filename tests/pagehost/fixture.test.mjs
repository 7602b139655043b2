// The fixture page of the window tests, driven in chromium through the page host: the same API, the
// same refusals, events in order, local storage across a restart, external links to the opener.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {mkdtempSync, rmSync} from 'node:fs';
import {createServer} from 'node:http';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {openPage, VERSION} from './pagehost.mjs';

const testhost = process.env.QUILLARK_TESTHOST;
const root = new URL('../shell/fixtures', import.meta.url).pathname;

// A loopback server answering in two chunks with the CORS header the local model server sends.
async function loopbackServer() {
  const server = createServer((req, res) => {
    res.writeHead(200, {'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/plain'});
    res.write('streamed ');
    setTimeout(() => res.end('from loopback'), 50);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

async function runFixture(userDataDir, fetchUrl) {
  let resolveReport;
  const report = new Promise((r) => { resolveReport = r; });
  const host = await openPage({
    testhost, root, userDataDir,
    commands: {
      test_report: async (args) => { resolveReport(args.report); return null; },
      test_spawn_child: async () => null,
      test_fetch_url: async () => fetchUrl,
      test_dialogs_wanted: async () => false,
      test_emit: async (args, h) => {
        // Two interleaved sequences, as the two worker threads of the window test.
        setImmediate(() => {
          for (let i = 0; i < args.count; ++i) { h.emit('test-tick', {t: 'a', i}); h.emit('test-tick', {t: 'b', i}); }
        });
        return null;
      },
    },
  });
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('no report')), 30000); });
  try {
    return {host, report: await Promise.race([report, timeout])};
  } finally {
    clearTimeout(timer);
  }
}

test('fixture page through the page host', {skip: !testhost && 'QUILLARK_TESTHOST is not set'}, async () => {
  const profile = mkdtempSync(join(tmpdir(), 'quillark-pagehost-profile-'));
  const server = await loopbackServer();
  const fetchUrl = `http://127.0.0.1:${server.address().port}/stream`;
  try {
    const first = await runFixture(profile, fetchUrl);
    const r = first.report;
    assert.equal(r.crashed, undefined);
    assert.equal(r.api, 'object');
    assert.equal(r.version, VERSION);
    assert.equal(r.sync, 'object');
    assert.equal(r.async, 'object');
    assert.deepEqual(r.fail, {err: '只能打开 http、https、mailto 或 tel 链接', errType: 'string'});
    assert.deepEqual(r.unknown, {err: 'Command no_such_command not found', errType: 'string'});
    assert.deepEqual(r.events, {total: 1000, ordered: true});
    assert.equal(r.iframe.api, 'undefined');
    assert.ok(['refused', 'no handler'].includes(r.iframe.posted), r.iframe.posted);
    assert.equal(r.navigatedAway, false);
    assert.equal(r.stillBridged, true);
    // Only the window shows that the token does not leak: the page host's own channel (a playwright
    // binding) serialises its arguments with the page's JSON.stringify of the moment.
    assert.equal(r.thefts.works, true);
    assert.deepEqual(r.openedNul, {err: '只能打开 http、https、mailto 或 tel 链接', errType: 'string'});
    assert.equal(r.launches, 1);
    assert.equal(r.fetched, 'streamed from loopback');
    assert.deepEqual(r.theme, [{ok: null}, {ok: null}]);
    assert.equal(r.schemeChanges, 0);
    assert.deepEqual([r.fullscreenBefore, r.fullscreenOn, r.fullscreenAfter], [false, true, false]);
    await first.host.page.click('#ext');
    for (let i = 0; i < 50 && first.host.opened.length === 0; ++i) await new Promise((res) => setTimeout(res, 50));
    assert.deepEqual(first.host.opened, ['https://example.invalid/from-the-page']);
    assert.equal(first.host.page.url().startsWith('http://quillark.localhost/'), true);
    await first.host.close();

    const second = await runFixture(profile, fetchUrl);
    assert.equal(second.report.launches, 2);
    await second.host.close();
  } finally {
    server.close();
    rmSync(profile, {recursive: true, force: true, maxRetries: 20, retryDelay: 50});
  }
});
