// What a member's own client cannot bend, tried the way a hostile member would: realtime joins
// and limits per account, DELETE notices, row checks per write, private columns over REST,
// transfer moves, sign-in limits per address, DJ names and e-mails at sign-up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import WebSocket from 'ws';
import { startCloud, member, publish, email, type Cloud, type Member } from './harness.ts';

let cloud: Cloud;
before(async () => {
  cloud = await startCloud([
    '--realtime-channels-per-account', '3',
    '--realtime-changes-per-account', '5',
    '--signin-limit', '3',
    '--signin-address-limit', '5',
  ]);
  // Counts calls of the row check, so a test can see how many a write costs.
  cloud.psql(`alter system set track_functions = 'pl'; select pg_reload_conf();`);
});
after(async () => cloud?.stop());

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

type Socket = { ws: WebSocket; frames: any[]; opened: Promise<void> };
function socket(): Socket {
  const ws = new WebSocket(cloud.url.replace('http', 'ws') + `/realtime/v1/websocket?apikey=${cloud.key}&vsn=1.0.0`);
  const frames: any[] = [];
  ws.on('message', (d) => frames.push(JSON.parse(String(d))));
  return { ws, frames, opened: new Promise((resolve, reject) => { ws.once('open', () => resolve()); ws.once('error', reject); }) };
}
async function reply(s: Socket, ref: string): Promise<any> {
  for (let i = 0; i < 200; i++) {
    const f = s.frames.find((x) => x.ref === ref && x.event === 'phx_reply');
    if (f) return f.payload;
    await wait(10);
  }
  throw new Error(`no reply to ${ref}`);
}
function join(s: Socket, ref: string, topic: string, token: string, changes: object[]): void {
  s.ws.send(JSON.stringify({ topic, event: 'phx_join', ref, join_ref: ref, payload: { config: { postgres_changes: changes }, access_token: token } }));
}
const everything = (table = 'transfers', filter?: string) => ({ event: '*', schema: 'public', table, ...(filter ? { filter } : {}) });
const notices = (s: Socket, topic?: string) => s.frames.filter((f) => f.event === 'postgres_changes' && (!topic || f.topic === topic));

test('only admitted members join postgres_changes', async () => {
  const pending = await member(cloud, 'pendiente', true);
  const s = socket();
  await s.opened;
  join(s, '1', 'realtime:espia', pending.token, [everything('*')]);
  assert.deepEqual(await reply(s, '1'), { status: 'error', response: { reason: 'postgres_changes are for admitted members only' } });
  join(s, '2', 'realtime:anonimo', cloud.key, [everything('profiles')]);
  assert.deepEqual(await reply(s, '2'), { status: 'error', response: { reason: 'postgres_changes are for admitted members only' } });
  join(s, '3', 'realtime:vacio', pending.token, []);
  assert.equal((await reply(s, '3')).status, 'ok', 'a channel without changes costs nothing and is allowed');
  s.ws.close();
});

test('channel and binding limits count per account across connections', async () => {
  const m = await member(cloud, 'cuenta');
  const [a, b] = [socket(), socket()];
  await Promise.all([a.opened, b.opened]);
  join(a, '1', 'realtime:uno', m.token, [everything()]);
  join(b, '2', 'realtime:dos', m.token, [everything()]);
  assert.equal((await reply(a, '1')).status, 'ok');
  assert.equal((await reply(b, '2')).status, 'ok');
  join(b, '3', 'realtime:tres', m.token, [everything(), everything('profiles'), everything('groups'), everything('messages')]);
  assert.deepEqual(await reply(b, '3'), { status: 'error', response: { reason: 'too many postgres_changes: at most 5 per account' } });
  join(b, '4', 'realtime:tres', m.token, [everything()]);
  assert.equal((await reply(b, '4')).status, 'ok');
  const c = socket();
  await c.opened;
  join(c, '5', 'realtime:cuatro', m.token, [everything()]);
  assert.deepEqual(await reply(c, '5'), { status: 'error', response: { reason: 'too many channels: at most 3 per account' } });
  // A closed connection gives its channels back.
  a.ws.close();
  await new Promise((r) => a.ws.once('close', r));
  // The gateway counts the channels out a moment after the client saw the close: ask again.
  let answer = { status: '' };
  for (let i = 0; i < 100 && answer.status !== 'ok'; i++) {
    if (i > 0) await wait(50);
    join(c, `6.${i}`, 'realtime:cuatro', m.token, [everything()]);
    answer = await reply(c, `6.${i}`);
  }
  assert.equal(answer.status, 'ok');
  b.ws.close();
  c.ws.close();
});

const checkCalls = () =>
  Number(cloud.psql(`select coalesce(sum(calls), 0) from pg_stat_user_functions where funcname = 'realtime_record'`));
// Backends report their function counts when idle, at most every 10 s: wait for `least` calls
// (or 12 s), then one more second for any late ones.
async function checksSince(start: number, least: number): Promise<number> {
  for (let i = 0; i < 24 && checkCalls() - start < least; i++) await wait(500);
  await wait(1000);
  return checkCalls() - start;
}

test('DELETE notices reach only who could read the row; a write costs one check per subscriber rule', async () => {
  const owner = await member(cloud, 'duena');
  const requester = await member(cloud, 'pide');
  const stranger = await member(cloud, 'extrana');
  const { tracks } = await publish(owner, 'Salsa', [{ path: 'Uno.mp3' }]);
  const sockets = { owner: socket(), requester: socket(), stranger: socket() };
  await Promise.all(Object.values(sockets).map((s) => s.opened));
  join(sockets.owner, '1', 'realtime:duena', owner.token, [everything('transfers', `sender_id=eq.${owner.id}`)]);
  join(sockets.requester, '1', 'realtime:pide', requester.token, [everything()]);
  // The stranger watches the whole table on two channels, follows the requester by filter, and
  // filters on a column notices do not carry (which matches nothing and costs nothing).
  join(sockets.stranger, '1', 'realtime:a', stranger.token, [everything()]);
  join(sockets.stranger, '2', 'realtime:b', stranger.token, [everything()]);
  join(sockets.stranger, '3', 'realtime:c', stranger.token,
    [everything('transfers', `receiver_id=eq.${requester.id}`), everything('transfers', 'status=eq.queued')]);
  for (const [s, refs] of [[sockets.owner, ['1']], [sockets.requester, ['1']], [sockets.stranger, ['1', '2', '3']]] as const)
    for (const ref of refs) assert.equal((await reply(s, ref)).status, 'ok');

  await wait(11000); // counts of earlier tests are in
  const before = checkCalls();
  const made = await requester.client.rpc('enqueue_transfer', { p_track_id: tracks['Uno.mp3'], p_sender_id: owner.id });
  assert.equal(made.error, null);
  await wait(500);
  // Owner (filter), requester (no filter), stranger (no filter: one rule for two channels; the
  // requester's filter: another) = four rules, four checks, whatever the number of channels.
  assert.equal(await checksSince(before, 4), 4);

  cloud.psql(`delete from public.transfers where id = '${made.data.id}'`);
  await wait(800);
  const deleted = (s: Socket) => notices(s).filter((f) => f.payload.data.type === 'DELETE');
  assert.equal(deleted(sockets.owner).length, 1);
  assert.equal(deleted(sockets.requester).length, 1);
  assert.deepEqual(deleted(sockets.requester)[0].payload.data.old_record, { id: made.data.id });
  assert.deepEqual(notices(sockets.stranger), [], 'the stranger hears of nothing, not even by filter');
  for (const s of Object.values(sockets)) s.ws.close();
});

test('private columns: e-mails, periods and local paths are their owners\'', async () => {
  const a = await member(cloud, 'privada');
  const b = await member(cloud, 'curiosa');
  await publish(a, 'Casa', [{ path: 'Uno.mp3' }]);
  const whole = await b.client.from('profiles').select('*').eq('id', a.id);
  assert.equal(whole.error?.code, '42501');
  const embedded = await b.client.from('tracks').select('id, profiles(email)').eq('owner_id', a.id);
  assert.equal(embedded.error?.code, '42501');
  const open = await b.client.from('tracks').select('id, profiles(artist_name)').eq('owner_id', a.id);
  assert.equal(open.data?.[0]?.profiles?.artist_name, 'privada');
  const own = await a.client.rpc('get_my_profile');
  assert.equal(own.data?.[0]?.email, a.email);
  cloud.psql(`update public.profiles set role = 'admin' where id = '${b.id}'`);
  const paths = await b.client.from('music_folders').select('local_path').eq('owner_id', a.id);
  assert.deepEqual(paths.data, [], 'an admin does not read a member\'s local path');
  const listed = await b.client.rpc('admin_list_profiles');
  assert.equal(listed.data.find((p: any) => p.id === a.id)?.email, a.email, 'the admin list still shows e-mails');
});

test('the owner of the file cannot finish or cancel a request; a completed download stays spent', async () => {
  const owner = await member(cloud, 'emisora');
  const requester = await member(cloud, 'receptora');
  const { tracks } = await publish(owner, 'Son', [{ path: 'Uno.mp3' }]);
  const made = await requester.client.rpc('enqueue_transfer', { p_track_id: tracks['Uno.mp3'], p_sender_id: owner.id });
  for (const status of ['completed', 'cancelled']) {
    const r = await owner.client.from('transfers').update({ status }).eq('id', made.data.id);
    assert.equal(r.error?.message, 'El DJ emisor solo puede marcar una solicitud abierta como lista o en espera.');
  }
  assert.equal((await owner.client.from('transfers').update({ status: 'queued', error_message: null }).eq('id', made.data.id)).error, null);
  const credit = async () => (await requester.client.rpc('get_my_download_credit')).data[0].available_credits;
  assert.equal(await credit(), 19);
  await requester.client.from('transfers').update({ status: 'completed' }).eq('id', made.data.id);
  await requester.client.from('transfers').update({ status: 'failed' }).eq('id', made.data.id);
  assert.equal(await credit(), 19, 'marking a completed download failed gives no credit back');
});

// One sign-in from a chosen loopback address (every 127.x address reaches the gateway).
function signIn(address: string, password: string, from: string): Promise<number> {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ email: address, password });
    const req = request(cloud.url + '/auth/v1/token?grant_type=password', {
      method: 'POST', localAddress: from,
      headers: { apikey: cloud.key, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    });
    req.on('response', (res) => { res.resume(); res.on('end', () => resolve(res.statusCode ?? 0)); });
    req.on('error', reject);
    req.end(body);
  });
}

test('sign-in limits stop a guesser without locking the account\'s owner out', async () => {
  const victim = await member(cloud, 'victima');
  const other = await member(cloud, 'otra');
  const guesser = '127.0.0.7';
  for (let i = 0; i < 3; i++) assert.equal(await signIn(victim.email, `adivino-${i}`, guesser), 400);
  assert.equal(await signIn(victim.email, 'secreto123', guesser), 429, 'the guessing address is stopped for this account');
  assert.equal(await signIn(victim.email, 'secreto123', '127.0.0.1'), 200, 'the owner still signs in from elsewhere');
  // Per address across accounts: two more failures reach the address's limit of five.
  for (let i = 0; i < 2; i++) assert.equal(await signIn(other.email, `adivino-${i}`, guesser), 400);
  assert.equal(await signIn(other.email, 'secreto123', guesser), 429, 'the address is stopped for every account');
  assert.equal(await signIn(email('nadie'), 'x', guesser), 429);
  assert.equal(await signIn(other.email, 'secreto123', '127.0.0.8'), 200);
});

test('sign-up refuses a DJ name in use and e-mails with invisible characters', async () => {
  const first = await member(cloud, 'unico');
  const client = cloud.client();
  const copy = await client.auth.signUp({ email: email('copia'), password: 'secreto123', options: { data: { artist_name: 'UNI\u200bCO ' } } });
  assert.equal(copy.error?.message, 'Ese nombre de DJ ya está en uso. Elige otro.');
  const hidden = first.email.replace('@', '\u200b@');
  const twin = await client.auth.signUp({ email: hidden, password: 'secreto123', options: { data: { artist_name: 'Gemela' } } });
  assert.equal(twin.error?.message, 'Unable to validate email address: invalid format');
  const bidi = await client.auth.signUp({ email: email('bidi'), password: 'secreto123', options: { data: { artist_name: '\u202eDJ Bidi\u0007' } } });
  assert.equal(bidi.error, null);
  assert.equal(cloud.psql(`select artist_name from public.profiles where id = '${bidi.data.user!.id}'`), 'DJ Bidi');
});
