// Connection floods: one address holding thousands of idle connections leaves members
// answered, holds no more than its share, and idle or slow connections are closed in seconds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { readFileSync } from 'node:fs';
import { startCloud, member, type Cloud, type Member } from './harness.ts';

const flood = 3000;
const perAddress = 256; // the gateway's default
let cloud: Cloud;
let m: Member;
let port: number;

before(async () => {
  cloud = await startCloud();
  m = await member(cloud, 'oleada');
  port = Number(new URL(cloud.url).port);
});
after(async () => {
  await cloud?.stop();
});

// A GET on a connection of its own from `from`; the status and the body.
function get(path: string, from: string): Promise<{ status: number; body: string }> {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, path, localAddress: from, agent: false,
        headers: { apikey: cloud.key, Authorization: `Bearer ${m.token}` } },
      (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve({ status: res.statusCode!, body }));
      },
    );
    req.on('error', reject);
    req.end();
  });
}

// Opens `count` connections from 127.0.0.1 that send nothing; resolves once each is set up
// (the kernel completes the handshake before the gateway takes it).
async function idleConnections(count: number): Promise<net.Socket[]> {
  const sockets: net.Socket[] = [];
  await Promise.all(
    Array.from({ length: count }, () =>
      new Promise<void>((resolve) => {
        const s = net.connect({ host: '127.0.0.1', port, localAddress: '127.0.0.1' });
        sockets.push(s);
        s.on('error', () => undefined);
        s.once('connect', () => resolve());
        s.once('close', () => resolve());
      })),
  );
  return sockets;
}

const open = (sockets: net.Socket[]) => sockets.filter((s) => !s.destroyed && !s.readableEnded).length;

function cpuSeconds(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

test('a member is answered while one address holds thousands of idle connections', { timeout: 120000 }, async () => {
  const cpu0 = cpuSeconds(cloud.pid);
  const sockets = await idleConnections(flood);
  const path = `/rest/v1/profiles?select=id&id=eq.${m.id}`;
  const t0 = performance.now();
  const other = await get(path, '127.0.0.2');
  const otherMs = performance.now() - t0;
  assert.equal(other.status, 200, other.body);
  assert.deepEqual(JSON.parse(other.body), [{ id: m.id }]);
  // From the flooding address itself: its longest idle connection makes room.
  const same = await get(path, '127.0.0.1');
  assert.equal(same.status, 200, same.body);
  // The address keeps no more than its share: the rest were closed.
  for (let i = 0; i < 200 && open(sockets) > perAddress; i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(open(sockets) <= perAddress, `${open(sockets)} connections of one address still open`);
  console.log(`[ figure ] ${flood} idle connections from one address: another address answered in ${otherMs.toFixed(0)} ms; ` +
    `gateway CPU ${(cpuSeconds(cloud.pid) - cpu0).toFixed(2)} s for the flood and both requests`);
  for (const s of sockets) s.destroy();
});

test('an idle connection and a header sent a byte at a time are closed in seconds', { timeout: 60000 }, async () => {
  const idle = net.connect({ host: '127.0.0.1', port });
  const slow = net.connect({ host: '127.0.0.1', port });
  slow.write('GET /health HTTP/1.1\r\n');
  const trickle = setInterval(() => slow.writable && slow.write('X'), 1000);
  const closed = (s: net.Socket) => new Promise<void>((resolve) => {
    s.on('error', () => undefined);
    s.once('close', () => resolve());
  });
  // Bounded by the test's own time-out: each would be held 120 s and longer before.
  await Promise.all([closed(idle), closed(slow)]);
  clearInterval(trickle);
  const after = await get('/health', '127.0.0.1');
  assert.equal(after.status, 200);
});
