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

test('notices arrive within a second, only for rows the subscriber may read', async () => {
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
  while (seen.owner.length === 0 && Date.now() - started < 2000) await wait(20);
  const latency = Date.now() - started;
  assert.equal(seen.owner.length, 1);
  assert.ok(latency < 1000, `notice after ${latency} ms`);
  assert.equal(seen.owner[0].eventType, 'INSERT');
  assert.equal(seen.owner[0].new.id, ins.data.id);

  await owner.client.from('transfers').update({ status: 'waiting' }).eq('id', ins.data.id);
  await wait(500);
  assert.equal(seen.owner.length, 2);
  assert.equal(seen.filtered.length, 1);
  assert.equal(seen.filtered[0].new.status, 'waiting');
  assert.deepEqual(seen.stranger, []);

  await owner.client.removeChannel(ownerChannel);
  await requester.client.rpc('enqueue_transfer', { p_track_id: tracks['Dos.mp3'], p_sender_id: owner.id });
  await wait(400);
  assert.equal(seen.owner.length, 2);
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
  await wait(300);
  const hb = frames.find((f) => f.ref === '1');
  assert.equal(hb.event, 'phx_reply');
  assert.equal(hb.payload.status, 'ok');
  const joined = frames.find((f) => f.ref === '2');
  assert.equal(joined.payload.status, 'ok');
  const id = joined.payload.response.postgres_changes[0].id;

  await m.client.from('messages').insert({ group_id: room.data, sender_id: m.id, body: 'uno' });
  await wait(500);
  const notice = frames.find((f) => f.event === 'postgres_changes');
  assert.deepEqual(notice.payload.ids, [id]);
  assert.equal(notice.payload.data.record.body, 'uno');

  // A token that has expired: nothing more is delivered.
  const claims = JSON.parse(Buffer.from(m.token.split('.')[1], 'base64url').toString());
  const expired = sign({ ...claims, exp: Math.floor(Date.now() / 1000) - 1 }, readFileSync(join(cloud.dataDir, 'jwt-secret'), 'utf8').trim());
  send({ topic: 'realtime:raw', event: 'access_token', ref: '3', payload: { access_token: expired } });
  await wait(200);
  const before = frames.filter((f) => f.event === 'postgres_changes').length;
  await m.client.from('messages').insert({ group_id: room.data, sender_id: m.id, body: 'dos' });
  await wait(500);
  assert.equal(frames.filter((f) => f.event === 'postgres_changes').length, before);
  ws.close();
});

function sign(claims: object, secret: string): string {
  const enc = (o: object) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const input = `${enc({ alg: 'HS256', typ: 'JWT' })}.${enc(claims)}`;
  return `${input}.${createHmac('sha256', secret).update(input).digest('base64url')}`;
}
