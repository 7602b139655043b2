// The fixture page of the window tests, driven in chromium through the page host: the same API, the
// same refusals, events in order, local storage across a restart, external links to the opener.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {openPage} from './pagehost.mjs';

const testhost = process.env.QUILLARK_TESTHOST;
const root = new URL('../shell/fixtures', import.meta.url).pathname;

async function runFixture(userDataDir) {
  let resolveReport;
  const report = new Promise((r) => { resolveReport = r; });
  const host = await openPage({
    testhost, root, userDataDir,
    commands: {
      test_report: async (args) => { resolveReport(args.report); return null; },
      test_spawn_child: async () => null,
      test_emit: async (args, h) => {
        // Two interleaved sequences, as the two worker threads of the window test.
        setImmediate(() => {
          for (let i = 0; i < args.count; ++i) { h.emit('test-tick', {t: 'a', i}); h.emit('test-tick', {t: 'b', i}); }
        });
        return null;
      },
    },
  });
  const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error('no report')), 30000));
  return {host, report: await Promise.race([report, timeout])};
}

test('fixture page through the page host', {skip: !testhost && 'QUILLARK_TESTHOST is not set'}, async () => {
  const profile = mkdtempSync(join(tmpdir(), 'quillark-pagehost-profile-'));
  try {
    const first = await runFixture(profile);
    const r = first.report;
    assert.equal(r.crashed, undefined);
    assert.equal(r.api, 'object');
    assert.equal(r.version, '3.2.0');
    assert.equal(r.sync, 'object');
    assert.equal(r.async, 'object');
    assert.deepEqual(r.fail, {err: '只能打开 http、https、mailto 或 tel 链接', errType: 'string'});
    assert.deepEqual(r.unknown, {err: 'Command no_such_command not found', errType: 'string'});
    assert.deepEqual(r.events, {total: 1000, ordered: true});
    assert.equal(r.iframe.api, 'undefined');
    assert.ok(['refused', 'no handler'].includes(r.iframe.posted), r.iframe.posted);
    assert.equal(r.navigatedAway, false);
    assert.equal(r.stillBridged, true);
    assert.equal(r.launches, 1);
    await first.host.page.click('#ext');
    for (let i = 0; i < 50 && first.host.opened.length === 0; ++i) await new Promise((res) => setTimeout(res, 50));
    assert.deepEqual(first.host.opened, ['https://example.invalid/from-the-page']);
    assert.equal(first.host.page.url().startsWith('http://quillark.pagehost/'), true);
    await first.host.close();

    const second = await runFixture(profile);
    assert.equal(second.report.launches, 2);
    await second.host.close();
  } finally {
    rmSync(profile, {recursive: true, force: true});
  }
});
