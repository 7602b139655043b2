#!/usr/bin/env node
// Opens a front-end page in the page host, waits, prints its console, optionally takes a screenshot.
//   node tests/pagehost/cli.mjs --testhost build-test/tests/testhost/quillark-testhost \
//        [--root ui] [--page index.html] [--wait 2000] [--screenshot out.png] [--eval "expression"]
import {parseArgs} from 'node:util';
import {openPage} from './pagehost.mjs';

const {values} = parseArgs({options: {
  testhost: {type: 'string'}, root: {type: 'string'}, page: {type: 'string'}, wait: {type: 'string'},
  screenshot: {type: 'string'}, eval: {type: 'string'},
}});
if (!values.testhost) {
  console.error('usage: cli.mjs --testhost PATH [--root DIR] [--page FILE] [--wait MS] [--screenshot PNG] [--eval JS]');
  process.exit(2);
}
const host = await openPage({testhost: values.testhost, root: values.root, page: values.page});
await new Promise((r) => setTimeout(r, Number(values.wait ?? 1500)));
if (values.eval) console.log(JSON.stringify(await host.page.evaluate(values.eval), null, 2));
if (values.screenshot) await host.page.screenshot({path: values.screenshot});
for (const line of host.console) console.log(line);
await host.close();
