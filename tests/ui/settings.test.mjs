// The settings page's markup rules (ui/app/settings/page.js, served in app.js). The page on the real
// native side is tested in Chromium (tests/ui/browser/settings.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appContext } from './pages_context.mjs';

test('the download-server box says what the service is and that none is configured, rather than nothing', () => {
  const ctx = appContext();
  for (const accel of [null, { nodes: [] }]) {
    ctx.S.accel = accel;
    const html = ctx.SETTINGS_PAGE.nodesHtml();
    assert.ok(html.includes('还没有配置可用的下载服务器'), html);
  }
  ctx.S.accel = { nodes: [{ line: 'https://l1.example', ips: [] }] };
  const html = ctx.SETTINGS_PAGE.nodesHtml();
  assert.ok(html.includes('data-act="testLines"') && !html.includes('还没有配置'), html);
});
