// The project's fake hubs (quillark-fakepeers, QUILLARK_FAKEPEERS) for the browser tests: each plays the
// hub, the public mirror or a download line on 127.0.0.1, by the address it is given as.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export const fakepeers = process.env.QUILLARK_FAKEPEERS;

export class Peers {
  constructor(path = fakepeers) {
    this.child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.pending = new Map();
    this.nextId = 1;
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const m = JSON.parse(line);
      const done = this.pending.get(m.id);
      this.pending.delete(m.id);
      if (done) done(m);
    });
  }

  // One operation (see tests/support/fake_peers_main.cpp); rejects with its error.
  async op(op, args = {}) {
    const id = this.nextId++;
    const reply = await new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(`${JSON.stringify({ ...args, op, id })}\n`);
    });
    if ('err' in reply) throw new Error(reply.err);
    return reply.ok;
  }

  // A new fake hub: {hub, base}.
  start() {
    return this.op('start');
  }

  async close() {
    this.child.stdin.end();
    await new Promise((resolve) => this.child.on('exit', resolve));
  }
}
