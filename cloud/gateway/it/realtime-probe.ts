// The realtime memory probe, side by side: each gateway binary named on the command line is
// started with its own cluster; connections holding only the public key then join as many
// channels as they are allowed, each with the largest filter they are allowed, and the
// gateway's resident memory is read before and after. Not part of the tests (it prints).
//   node --import tsx realtime-probe.ts BIN [BIN...]
//   PROBE_CONNECTIONS (5), PROBE_CHANNELS (100), PROBE_FILTER_BYTES (1048000), PROBE_CHANGES (1)
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { launch } from './harness.ts';

const connections = Number(process.env.PROBE_CONNECTIONS ?? 5);
const channels = Number(process.env.PROBE_CHANNELS ?? 100);
const filterBytes = Number(process.env.PROBE_FILTER_BYTES ?? 1_048_000);
const changes = Number(process.env.PROBE_CHANGES ?? 1);

const rssMiB = (pid: number) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))![1]) / 1024;
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function probe(bin: string): Promise<string> {
  const dataDir = mkdtempSync(join(tmpdir(), 'tarsels-probe-'));
  const { child, url, publishableKey } = await launch(['--ephemeral', '--data-dir', dataDir, '--listen', '127.0.0.1:0'],
    process.env, { program: bin });
  try {
    await wait(500);
    const before = rssMiB(child.pid!);
    let ok = 0, refused = 0, closed = 0;
    const sockets: WebSocket[] = [];
    for (let c = 0; c < connections; c++) {
      const ws = new WebSocket(url.replace('http', 'ws') + `/realtime/v1/websocket?apikey=${publishableKey}&vsn=1.0.0`, { maxPayload: 1 << 20 });
      const opened = await new Promise<boolean>((resolve) => {
        ws.once('open', () => resolve(true));
        ws.once('unexpected-response', () => resolve(false));
        ws.once('error', () => resolve(false));
      });
      if (!opened) { refused += channels; continue; }
      sockets.push(ws);
      const replies = new Map<string, string>();
      ws.on('message', (d) => {
        const f = JSON.parse(d.toString());
        if (f.event === 'phx_reply') replies.set(f.ref, f.payload.status);
      });
      ws.on('close', () => closed++);
      for (let i = 0; i < channels; i++) {
        const filter = 'id=eq.' + 'x'.repeat(Math.max(0, filterBytes - 6));
        const postgres_changes = Array.from({ length: changes }, () => ({ event: '*', schema: 'public', table: 'profiles', filter }));
        ws.send(JSON.stringify({ topic: `realtime:p${c}-${i}`, event: 'phx_join', ref: String(i), join_ref: String(i), payload: { config: { postgres_changes } } }));
      }
      const until = Date.now() + 30_000;
      while (replies.size < channels && Date.now() < until && ws.readyState === WebSocket.OPEN) await wait(20);
      for (const s of replies.values()) s === 'ok' ? ok++ : refused++;
    }
    await wait(1000);
    const after = rssMiB(child.pid!);
    for (const ws of sockets) ws.close();
    return `${bin}\n  RSS before ${before.toFixed(0)} MiB, after ${after.toFixed(0)} MiB (+${(after - before).toFixed(0)}); ` +
      `joins accepted ${ok}, refused ${refused}, connections closed by the server ${closed}`;
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
    rmSync(dataDir, { recursive: true, force: true });
  }
}

const bins = process.argv.slice(2);
if (!bins.length) throw new Error('name one or more tarsels-cloud binaries');
console.log(`probe: ${connections} connections x ${channels} channels x ${changes} change(s) with ${filterBytes}-byte filters, public key only`);
for (const bin of bins) console.log(await probe(bin));
