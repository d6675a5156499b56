// Hostile input against the gateway: nesting at every JSON entry point, storage writes by
// members the entry rule does not admit, the photo quota, and the realtime limits. One
// gateway with small limits so that each limit is reached in a few requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { bin, startCloud, member, raw, type Cloud } from './harness.ts';

let cloud: Cloud;
before(async () => {
  cloud = await startCloud([
    '--photo-quota-mb', '1',
    '--realtime-connections-per-address', '4',
    '--realtime-channels', '3',
    '--realtime-changes-per-channel', '2',
    '--realtime-max-join-bytes', '4096',
    '--realtime-max-filter-bytes', '64',
  ]);
});
after(async () => cloud?.stop());

const deep = (n = 100_000) => '['.repeat(n) + ']'.repeat(n);
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
const alive = (pid: number) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// A normal request, answered by the same process. How fast is the benchmarks' business; the
// deadline only turns a gateway that hangs into a failure.
async function stillAnswers(): Promise<void> {
  assert.ok(alive(cloud.pid), 'the gateway still runs');
  const r = await raw(cloud, '/rest/v1/rpc/get_latest_app_release', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ p_platform: 'linux-x86_64' }),
    signal: AbortSignal.timeout(30_000),
  });
  assert.ok(r.status < 500, `answered ${r.status}`);
  await r.arrayBuffer();
  assert.ok(alive(cloud.pid), 'the gateway still runs');
}

test('JSON nested 100,000 levels is refused at every entry point with its usual error', async () => {
  const m = await member(cloud, 'anidado');
  const json = { 'Content-Type': 'application/json' };
  const forged = `${Buffer.from(deep(20_000)).toString('base64url')}.${Buffer.from('{}').toString('base64url')}.firma`;
  const cases: Array<{ name: string; path: string; init: RequestInit & { token?: string }; status: number; body: RegExp }> = [
    { name: 'REST insert', path: '/rest/v1/music_folders', init: { method: 'POST', headers: json, body: deep(), token: m.token }, status: 400, body: /PGRST102/ },
    { name: 'REST insert, nested value', path: '/rest/v1/music_folders', init: { method: 'POST', headers: json, body: `{"display_name":${deep()}}`, token: m.token }, status: 400, body: /PGRST102/ },
    { name: 'REST update', path: `/rest/v1/music_folders?id=eq.${m.id}`, init: { method: 'PATCH', headers: json, body: `{"enabled":${deep()}}`, token: m.token }, status: 400, body: /PGRST102/ },
    { name: 'remote procedure', path: '/rest/v1/rpc/get_latest_app_release', init: { method: 'POST', headers: json, body: `{"p_platform":${deep()}}` }, status: 400, body: /PGRST102/ },
    { name: 'sign-up', path: '/auth/v1/signup', init: { method: 'POST', headers: json, body: `{"email":"a@b.c","password":"secreto123","data":${deep()}}` }, status: 400, body: /bad_json/ },
    { name: 'user update', path: '/auth/v1/user', init: { method: 'PUT', headers: json, body: `{"data":${deep()}}`, token: m.token }, status: 400, body: /bad_json/ },
    { name: 'signed address', path: `/storage/v1/object/sign/profile-photos/${m.id}/a.png`, init: { method: 'POST', headers: json, body: `{"expiresIn":${deep()}}`, token: m.token }, status: 400, body: /InvalidRequest/ },
    { name: 'object removal', path: '/storage/v1/object/profile-photos', init: { method: 'DELETE', headers: json, body: `{"prefixes":${deep()}}`, token: m.token }, status: 400, body: /InvalidRequest/ },
    { name: 'bearer token header', path: '/rest/v1/profiles', init: { token: forged }, status: 401, body: /PGRST301/ },
  ];
  for (const c of cases) {
    const r = await raw(cloud, c.path, c.init);
    assert.equal(r.status, c.status, c.name);
    assert.match(await r.text(), c.body, c.name);
    await stillAnswers();
  }
});

function socket(): { ws: WebSocket; frames: any[]; opened: Promise<number> } {
  const ws = new WebSocket(cloud.url.replace('http', 'ws') + `/realtime/v1/websocket?apikey=${cloud.key}&vsn=1.0.0`, { maxPayload: 1 << 20 });
  const frames: any[] = [];
  ws.on('message', (d) => frames.push(JSON.parse(d.toString())));
  const opened = new Promise<number>((resolve) => {
    ws.once('open', () => resolve(101));
    ws.once('unexpected-response', (_req, res) => resolve(res.statusCode ?? 0));
    ws.once('error', () => resolve(0));
  });
  return { ws, frames, opened };
}

async function reply(frames: any[], ref: string, ms = 15_000): Promise<any> {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const f = frames.find((x) => x.ref === ref && x.event === 'phx_reply');
    if (f) return f.payload;
    await wait(20);
  }
  throw new Error(`no reply to ${ref}`);
}

test('realtime: nested frames are dropped and the connection keeps answering', async () => {
  const s = socket();
  assert.equal(await s.opened, 101);
  for (const [i, text] of [deep(), `{"topic":"realtime:x","event":"phx_join","ref":"1","payload":{"config":${deep()}}}`].entries()) {
    s.ws.send(text);
    const ref = `hb${i}`;
    s.ws.send(JSON.stringify({ topic: 'phoenix', event: 'heartbeat', payload: {}, ref }));
    assert.equal((await reply(s.frames, ref)).status, 'ok');
    assert.equal(s.ws.readyState, WebSocket.OPEN);
  }
  s.ws.close();
  await stillAnswers();
});

test('realtime limits answer in the protocol\'s error shape', async () => {
  const m = await member(cloud, 'tiempo-real');
  const s = socket();
  assert.equal(await s.opened, 101);
  const join = (ref: string, topic: string, changes: object[], extra: object = {}) =>
    s.ws.send(JSON.stringify({ topic, event: 'phx_join', ref, join_ref: ref, payload: { config: { postgres_changes: changes }, access_token: m.token, ...extra } }));
  const change = (filter?: string) => ({ event: '*', schema: 'public', table: 'transfers', ...(filter ? { filter } : {}) });

  join('1', 'realtime:uno', [change(`receiver_id=eq.${m.id}`)]);
  assert.equal((await reply(s.frames, '1')).status, 'ok');
  join('2', 'realtime:filtro', [change(`receiver_id=eq.${'x'.repeat(80)}`)]);
  assert.deepEqual(await reply(s.frames, '2'), { status: 'error', response: { reason: 'filter too long: at most 64 bytes' } });
  join('3', 'realtime:muchos', [change(), change(), change()]);
  assert.deepEqual(await reply(s.frames, '3'), { status: 'error', response: { reason: 'too many postgres_changes: at most 2 per channel' } });
  join('4', 'realtime:grande', [change()], { padding: 'x'.repeat(5000) });
  const big = await reply(s.frames, '4');
  assert.equal(big.status, 'error');
  assert.match(big.response.reason, /^join message too large: \d+ bytes, at most 4096$/);
  join('5', 'realtime:dos', [change()]);
  join('6', 'realtime:tres', [change()]);
  assert.equal((await reply(s.frames, '6')).status, 'ok');
  join('7', 'realtime:cuatro', [change()]);
  assert.deepEqual(await reply(s.frames, '7'), { status: 'error', response: { reason: 'too many channels: at most 3 per connection' } });
  join('8', 'realtime:uno', [change()]);
  assert.equal((await reply(s.frames, '8')).status, 'ok', 'joining a held topic again is no new channel');

  // Connections per address: three more fit beside this one, the fifth is refused until one closes.
  const more = [socket(), socket(), socket()];
  assert.deepEqual(await Promise.all(more.map((x) => x.opened)), [101, 101, 101]);
  // fetch will not send an upgrade request; the refusal is a plain HTTP answer.
  const refused = await new Promise<{ status: number; body: string }>((resolve, reject) => {
    const req = request(cloud.url + `/realtime/v1/websocket?apikey=${cloud.key}&vsn=1.0.0`, {
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' },
    });
    req.on('response', (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, body }));
    });
    req.on('upgrade', (res, sock) => { sock.destroy(); resolve({ status: res.statusCode ?? 0, body: '' }); });
    req.on('error', reject);
    req.end();
  });
  assert.equal(refused.status, 429);
  assert.deepEqual(JSON.parse(refused.body), { message: 'too many connections from this address: at most 4' });
  more[0].ws.close();
  await new Promise((r) => more[0].ws.once('close', r));
  // The gateway may count the closed connection out a moment after the client saw it close.
  let again = socket();
  for (let tries = 0; (await again.opened) !== 101 && tries < 100; tries++) {
    await wait(50);
    again = socket();
  }
  assert.equal(await again.opened, 101);
  for (const x of [s, again, ...more]) x.ws.close();
});

async function upload(token: string, path: string, bytes: number, upsert = false): Promise<{ status: number; body: any }> {
  const r = await raw(cloud, `/storage/v1/object/profile-photos/${path}`, {
    method: upsert ? 'PUT' : 'POST', token, headers: { 'Content-Type': 'image/png' }, body: Buffer.alloc(bytes, 7),
  });
  return { status: r.status, body: await r.json() };
}

test('storage writes need an admitted member with a live account, within the photo quota', async () => {
  const entry = 'Cuenta no activa. Un administrador debe autorizar tu acceso.';
  const pending = await member(cloud, 'pendiente', true);
  assert.deepEqual(await upload(pending.token, `${pending.id}/a.png`, 10),
    { status: 403, body: { statusCode: '403', error: 'Unauthorized', message: entry } });

  const gone = await member(cloud, 'borrado');
  assert.equal((await upload(gone.token, `${gone.id}/a.png`, 10)).status, 200);
  cloud.psql(`update auth.users set deleted_at = now() where id = '${gone.id}'`);
  assert.deepEqual(await upload(gone.token, `${gone.id}/b.png`, 10),
    { status: 403, body: { statusCode: '403', error: 'Unauthorized', message: entry } });

  const m = await member(cloud, 'cuota');
  assert.equal((await upload(m.token, `${m.id}/uno.png`, 600 * 1024)).status, 200);
  const over = await upload(m.token, `${m.id}/dos.png`, 600 * 1024);
  assert.equal(over.status, 413);
  assert.deepEqual(over.body, { statusCode: '413', error: 'Payload too large', message: "The member's storage quota of 1048576 bytes in profile-photos is exceeded" });
  assert.equal((await upload(m.token, `${m.id}/uno.png`, 900 * 1024, true)).status, 200, 'replacing a photo counts it once');
  assert.equal((await upload(m.token, `${m.id}/tres.png`, 100 * 1024)).status, 200, 'what is left of the quota stays usable');
  // Uploads racing for the last bytes are counted in turn.
  const racing = await Promise.all([1, 2, 3, 4].map((i) => upload(m.token, `${m.id}/carrera-${i}.png`, 20 * 1024)));
  const stored = Number(cloud.psql(`select sum((metadata->>'size')::bigint) from storage.objects where owner_id = '${m.id}'`));
  assert.ok(stored <= 1024 * 1024, `stored ${stored}`);
  assert.ok(racing.some((r) => r.status === 413));
});

test('malformed writes answer 4xx in PostgREST\'s shape', async () => {
  const m = await member(cloud, 'malformado');
  const json = { 'Content-Type': 'application/json' };
  const cases: Array<{ name: string; path: string; init: RequestInit & { token?: string } }> = [
    { name: 'insert of {}', path: '/rest/v1/music_folders', init: { method: 'POST', headers: json, body: '{}', token: m.token } },
    { name: 'upsert of {} on a named conflict', path: '/rest/v1/music_folders?on_conflict=owner_id,local_path', init: { method: 'POST', headers: { ...json, Prefer: 'resolution=merge-duplicates' }, body: '{}', token: m.token } },
    { name: 'on_conflict naming no column', path: '/rest/v1/music_folders?on_conflict=nada', init: { method: 'POST', headers: { ...json, Prefer: 'resolution=merge-duplicates' }, body: '{"display_name":"x"}', token: m.token } },
    { name: 'on_conflict without a unique key', path: '/rest/v1/music_folders?on_conflict=display_name', init: { method: 'POST', headers: { ...json, Prefer: 'resolution=merge-duplicates' }, body: `{"owner_id":"${m.id}","local_path":"/x","display_name":"x"}`, token: m.token } },
  ];
  for (const c of cases) {
    const r = await raw(cloud, c.path, c.init);
    const body = await r.json();
    assert.ok(r.status >= 400 && r.status < 500, `${c.name}: ${r.status} ${JSON.stringify(body)}`);
    assert.deepEqual(Object.keys(body).sort(), ['code', 'details', 'hint', 'message'], c.name);
  }
});

test('a JWT secret file too short is refused and left as it was', () => {
  const dir = mkdtempSync(join(tmpdir(), 'tarsels-secret-'));
  try {
    const file = join(dir, 'jwt-secret');
    writeFileSync(file, 'corto\n');
    const run = spawnSync(bin, ['serve', '--ephemeral', '--data-dir', dir, '--listen', '127.0.0.1:0', '--jwt-secret-file', file],
      { encoding: 'utf8', timeout: 60_000 });
    assert.notEqual(run.status, 0);
    assert.match(run.stderr, /has 5 characters; at least 32 are needed \(the file was left unchanged\)/);
    assert.equal(readFileSync(file, 'utf8'), 'corto\n');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
