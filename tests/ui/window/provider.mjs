// The scripted OpenAI-compatible server as a remote provider for the window tests: a chat whose
// question holds a plan of tool calls ("call: NAME ARGS" lines, see `obedientModel`) is answered from
// the conversation, round by round; every other chat request is answered (the first few) with one
// long answer in prose and code, streamed in small pieces. Writes the answer to <answer file>, every
// request body as one JSON line to <answer file>.bodies, then its port to <port file> once it listens;
// runs until killed.
//
//   node provider.mjs <port file> <answer file>
import fs from 'node:fs';
import { startScriptedServer, streamReply, obedientModel, roundsOf, toolResults } from '../support/openai_server.mjs';

const [portFile, answerFile] = process.argv.slice(2);
const parts = ['下面是按名字排序的函数，空输入也能处理：\n\n'];
for (let i = 0; i < 12; i++) {
  parts.push(`第 ${i + 1} 步：先过滤空记录，再按键排序。`, 'The sort is stable.\n\n',
    '```python\n', `def sort_rows_${i}(rows):\n`, '    return sorted(r for r in rows if r)\n', '```\n\n');
}
parts.push('以上就是完整的代码。');
const answer = parts.join('');
fs.writeFileSync(answerFile, answer);
const bodies = `${answerFile}.bodies`;
fs.writeFileSync(bodies, '');

const obedient = obedientModel({ pause: 2 });
const server = await startScriptedServer({
  key: 'sk-window',
  models: ['m-window'],
  answer(body) {
    fs.appendFileSync(bodies, `${JSON.stringify(body)}\n`);
    const planned = /^(call|always):/m.test(roundsOf(body).question) || toolResults(body).length > 0;
    return planned ? obedient(body) : undefined;
  },
});
// The tests send one chat; a few more answers stand ready for a retried one.
for (let i = 0; i < 4; i++) server.reply(streamReply({ content: parts, pause: 2 }));
fs.writeFileSync(`${portFile}.part`, String(server.port));
fs.renameSync(`${portFile}.part`, portFile);
setInterval(() => {}, 1 << 30);
