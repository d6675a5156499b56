import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { createHmac } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startCloud, member, publish, type Cloud } from './harness.ts';

let cloud: Cloud;
before(async () => {
  cloud = await startCloud();
});
after(async () => cloud?.stop());

function subscribed(channel: any): Promise<void> {
  return new Promise((resolve, reject) => {
    channel.subscribe((status: string, err?: Error) => {
      if (status === 'SUBSCRIBED') resolve();
      else if (status !== 'CLOSED') reject(err ?? new Error(status));
    });
  });
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
// Polls until `what` holds; how soon is the benchmarks' business, the deadline only ends a hang.
async function until(what: () => boolean, label: string, ms = 15_000): Promise<void> {
  for (const start = Date.now(); !what(); await wait(20))
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${label}`);
}

test('notices arrive only for rows the subscriber may read', async () => {
  const owner = await member(cloud, 'owner');
  const requester = await member(cloud, 'requester');
  const stranger = await member(cloud, 'stranger');
  const { tracks } = await publish(owner, 'Bachata', [{ path: 'Uno.mp3' }, { path: 'Dos.mp3' }]);
  for (const m of [owner, requester, stranger]) m.client.realtime.setAuth(m.token);

  const seen: Record<string, any[]> = { owner: [], stranger: [], filtered: [] };
  const ownerChannel = owner.client
    .channel(`offer-requests-${owner.id}`)
    .on('postgres_changes', { event: '*', schema: 'public', table: 'transfers', filter: `sender_id=eq.${owner.id}` }, (p) =>
      seen.owner.push(p),
    );
  // The stranger listens to the whole table and to someone else's filter: nothing may arrive.
  const strangerChannel = stranger.client
    .channel('spy')
    .on('postgres_changes', { event: '*', schema: 'public', table: 'transfers' }, (p) => seen.stranger.push(p))
    .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'transfers', filter: `sender_id=eq.${owner.id}` }, (p) =>
      seen.stranger.push(p),
    );
  const requesterChannel = requester.client
    .channel('updates-only')
    .on('postgres_changes', { event: 'UPDATE', schema: 'public', table: 'transfers' }, (p) => seen.filtered.push(p));
  await Promise.all([subscribed(ownerChannel), subscribed(strangerChannel), subscribed(requesterChannel)]);

  const started = Date.now();
  const ins = await requester.client.rpc('enqueue_transfer', { p_track_id: tracks['Uno.mp3'], p_sender_id: owner.id });
  assert.equal(ins.error, null);
  await until(() => seen.owner.length > 0, "the owner's notice");
  console.log(`# the notice arrived ${Date.now() - started} ms after the request was sent (a figure, not a check)`);
  assert.equal(seen.owner.length, 1);
  assert.equal(seen.owner[0].eventType, 'INSERT');
  assert.equal(seen.owner[0].new.id, ins.data.id);

  await owner.client.from('transfers').update({ status: 'waiting' }).eq('id', ins.data.id);
  await until(() => seen.owner.length >= 2 && seen.filtered.length >= 1, 'the update');
  assert.equal(seen.owner.length, 2);
  assert.equal(seen.filtered.length, 1);
  assert.equal(seen.filtered[0].new.status, 'waiting');

  await owner.client.removeChannel(ownerChannel);
  const dos = await requester.client.rpc('enqueue_transfer', { p_track_id: tracks['Dos.mp3'], p_sender_id: owner.id });
  assert.equal(dos.error, null);
  // A later row that the owner and the stranger may both see: its notices come after any stray
  // one on the same connections, so once they are in, what is missing never came.
  const marks: any[] = [];
  const markChannel = owner.client
    .channel('marks')
    .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'transfers', filter: `sender_id=eq.${owner.id}` }, (p) =>
      marks.push(p),
    );
  await subscribed(markChannel);
  const own = await stranger.client.rpc('enqueue_transfer', { p_track_id: tracks['Uno.mp3'], p_sender_id: owner.id });
  assert.equal(own.error, null);
  const isOwn = (p: any) => p.new?.id === own.data.id;
  await until(() => marks.some(isOwn) && seen.stranger.some(isOwn), "the stranger's own request");
  assert.equal(seen.owner.length, 2, 'a removed channel hears nothing more');
  assert.deepEqual(seen.stranger.filter((p) => !isOwn(p)), [], 'the stranger saw only their own request');
  for (const m of [owner, requester, stranger]) await m.client.removeAllChannels();
});

// A raw Phoenix client: the object frames of vsn 1.0.0, heartbeats, token updates.
test('protocol 1.0.0 frames, heartbeat and an expired token stopping delivery', async () => {
  const m = await member(cloud, 'raw');
  const room = await m.client.rpc('create_chat_group', { group_name: `Sala ${m.id.slice(0, 8)}` });
  assert.equal(room.error, null);
  const url = cloud.url.replace('http', 'ws') + `/realtime/v1/websocket?apikey=${cloud.key}&vsn=1.0.0`;
  const ws = new WebSocket(url);
  const frames: any[] = [];
  ws.on('message', (d) => frames.push(JSON.parse(d.toString())));
  await new Promise((r) => ws.once('open', r));
  const send = (o: object) => ws.send(JSON.stringify(o));
  send({ topic: 'phoenix', event: 'heartbeat', payload: {}, ref: '1' });
  send({
    topic: 'realtime:raw',
    event: 'phx_join',
    ref: '2',
    join_ref: '2',
    payload: {
      config: { postgres_changes: [{ event: 'INSERT', schema: 'public', table: 'messages', filter: `group_id=eq.${room.data}` }] },
      access_token: m.token,
    },
  });
  const reply = async (ref: string) => {
    await until(() => frames.some((f) => f.ref === ref && f.event === 'phx_reply'), `the reply to ${ref}`);
    return frames.find((f) => f.ref === ref && f.event === 'phx_reply');
  };
  assert.equal((await reply('1')).payload.status, 'ok');
  const joined = await reply('2');
  assert.equal(joined.payload.status, 'ok');
  const id = joined.payload.response.postgres_changes[0].id;

  const notices = (topic = 'realtime:raw') => frames.filter((f) => f.event === 'postgres_changes' && f.topic === topic);
  await m.client.from('messages').insert({ group_id: room.data, sender_id: m.id, body: 'uno' });
  await until(() => notices().length > 0, 'the notice');
  const notice = notices()[0];
  assert.deepEqual(notice.payload.ids, [id]);
  assert.equal(notice.payload.data.record.body, 'uno');

  // A token that has expired: nothing more is delivered. A second channel of the connection,
  // joined after the token changed and with a live one, marks when a notice would have come.
  const claims = JSON.parse(Buffer.from(m.token.split('.')[1], 'base64url').toString());
  const expired = sign({ ...claims, exp: Math.floor(Date.now() / 1000) - 1 }, readFileSync(join(cloud.dataDir, 'jwt-secret'), 'utf8').trim());
  send({ topic: 'realtime:raw', event: 'access_token', ref: '3', payload: { access_token: expired } });
  send({
    topic: 'realtime:mark',
    event: 'phx_join',
    ref: '4',
    join_ref: '4',
    payload: {
      config: { postgres_changes: [{ event: 'INSERT', schema: 'public', table: 'messages', filter: `group_id=eq.${room.data}` }] },
      access_token: m.token,
    },
  });
  assert.equal((await reply('4')).payload.status, 'ok');
  await m.client.from('messages').insert({ group_id: room.data, sender_id: m.id, body: 'dos' });
  await m.client.from('messages').insert({ group_id: room.data, sender_id: m.id, body: 'tres' });
  await until(() => notices('realtime:mark').some((f) => f.payload.data.record.body === 'tres'), 'the mark');
  assert.equal(notices().length, 1);
  ws.close();
});

function sign(claims: object, secret: string): string {
  const enc = (o: object) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const input = `${enc({ alg: 'HS256', typ: 'JWT' })}.${enc(claims)}`;
  return `${input}.${createHmac('sha256', secret).update(input).digest('base64url')}`;
}
