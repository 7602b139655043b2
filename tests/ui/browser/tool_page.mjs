// What the chat tool tests share: the page in Chromium with the real native side, the scripted model
// server (`obedientModel`: the user's message is the model's plan) playing the local model server,
// and small steps a user takes: send, answer a consent question, wait for the reply.
import assert from 'node:assert/strict';
import { openPage } from './page.mjs';
import { startScriptedServer, obedientModel } from '../support/openai_server.mjs';

// Starts the scripted model server and the page. `env`: more environment of the test host.
export async function openToolPage({ env = {}, commands = {}, props } = {}) {
  const srv = await startScriptedServer({ answer: obedientModel({ pause: 1 }), props });
  const host = await openPage({ viewport: { width: 1240, height: 800 }, env, commands });
  host.page.on('dialog', (d) => d.accept());
  return { srv, host, page: host.page };
}

// The chat page on a fresh page with `storage`, answered by `srv` as the local model server.
export async function chatPage(t, storage = {}, { vision = false } = {}) {
  await t.host.reset({ storage });
  await t.page.evaluate(([port, sees]) => {
    S.server = { running: true, ready: true, port, model_path: '/scripted.gguf' };
    S.run.actual = { ctx: 32768, vision: sees };
    S.vision = { [port]: sees };
    go('chat');
    // Every consent question that appears, in order.
    window.asked = [];
    new MutationObserver(() => {
      const box = document.querySelector('#modal-host .confirm');
      if (box && box !== window.lastAsked) {
        window.lastAsked = box;
        window.asked.push(box.querySelector('h3').textContent);
      }
    }).observe(document.body, { childList: true, subtree: true });
  }, [t.srv.port, vision]);
}

export async function send(t, text) {
  await t.page.fill('#msgInput', text);
  await t.page.press('#msgInput', 'Enter');
}

// The consent question on screen once there is one: {title, body, detail, always, buttons}.
export async function question(t) {
  await t.page.waitForSelector('#modal-host .confirm', { timeout: 15000 });
  return t.page.evaluate(() => {
    const box = document.querySelector('#modal-host .confirm');
    const text = (sel) => (box.querySelector(sel) ? box.querySelector(sel).textContent : null);
    return {
      title: text('h3'),
      body: text('p'),
      detail: text('.cf-detail'),
      always: text('.cf-always'),
      buttons: [...box.querySelectorAll('button')].map((b) => b.textContent),
      focused: document.activeElement === box,
    };
  });
}

// Answers the question on screen: "deny", "once" or "always" (the box ticked), after the guard time
// in which "允许" takes no press.
export async function answer(t, how) {
  await question(t);
  await t.page.evaluate(() => { window.answering = document.querySelector('#modal-host .confirm'); });
  if (how === 'deny') {
    await t.page.click('#modal-host [data-act="confirmDeny"]');
  } else {
    if (how === 'always') await t.page.check('#cf-always');
    await t.page.waitForTimeout(550);
    await t.page.click('#modal-host [data-act="confirmAllow"]');
  }
  await t.page.waitForFunction(() => document.querySelector('#modal-host .confirm') !== window.answering);
}

// Waits until the current chat's reply is finished; answers the chat.
export async function replied(t, ms = 60000) {
  await t.page.waitForFunction(() => {
    const c = curChat();
    const last = c && c.messages[c.messages.length - 1];
    return !S.streaming && last && last.role === 'assistant' && last.done === true;
  }, null, { timeout: ms });
  return t.page.evaluate(() => JSON.parse(JSON.stringify(curChat())));
}

// The tool messages of a recorded request, in order.
export const toolMessages = (req) => req.body.messages.filter((m) => m.role === 'tool');

export function lastReply(chat) {
  const m = chat.messages[chat.messages.length - 1];
  assert.equal(m.role, 'assistant');
  return m;
}
