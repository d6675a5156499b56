import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startCloud, member, raw, type Cloud } from './harness.ts';

let cloud: Cloud;
let a: Awaited<ReturnType<typeof member>>;
let b: Awaited<ReturnType<typeof member>>;
let folderId: string;

before(async () => {
  cloud = await startCloud();
  a = await member(cloud, 'alfa');
  b = await member(cloud, 'bravo');
  const folder = await a.client.from('it_folders').insert({ owner_id: a.id, name: 'Merengue' }).select().single();
  assert.equal(folder.error, null);
  folderId = folder.data.id;
  const tracks = [
    { title: 'Uno', genre: 'Merengue', bpm: 120 },
    { title: "O'Brien (live), part 1; drop", genre: 'Salsa', bpm: null },
    { title: 'Tres', genre: 'Bachata', bpm: 128 },
  ].map((t) => ({ ...t, owner_id: a.id, folder_id: folderId }));
  const ins = await a.client.from('it_tracks').insert(tracks);
  assert.equal(ins.error, null);
});
after(async () => cloud?.stop());

test('embedding: one-to-many list and a hinted many-to-one object', async () => {
  const { data, error } = await b.client.from('it_folders').select('*, it_tracks(*)').eq('owner_id', a.id);
  assert.equal(error, null);
  assert.equal(data!.length, 1);
  assert.equal(data![0].it_tracks.length, 3);

  const sent = await a.client.from('it_messages').insert({ sender_id: a.id, receiver_id: b.id, body: 'hola' });
  assert.equal(sent.error, null);
  const msgs = await b.client
    .from('it_messages')
    .select('id, body, sender:it_profiles!it_messages_sender_id_fkey(*), it_profiles!it_messages_receiver_id_fkey(artist_name)');
  assert.equal(msgs.error, null);
  assert.equal(msgs.data![0].sender.artist_name, 'alfa');
  assert.equal(msgs.data![0].it_profiles.artist_name, 'bravo');

  const ambiguous = await b.client.from('it_messages').select('*, it_profiles(*)');
  assert.equal(ambiguous.error?.code, 'PGRST201');
});

test('filters, ordering, ranges and counts', async () => {
  const t = () => b.client.from('it_tracks').select('title, bpm');
  const cases: Array<[string, any, string[]]> = [
    ['eq', t().eq('genre', 'Merengue'), ['Uno']],
    ['in with a comma and quotes', t().in('title', ["O'Brien (live), part 1; drop", 'Tres']).order('title'), ["O'Brien (live), part 1; drop", 'Tres']],
    ['is null', t().is('bpm', null), ["O'Brien (live), part 1; drop"]],
    ['not is null', t().not('bpm', 'is', null).order('bpm', { ascending: false }), ['Tres', 'Uno']],
    ['or', t().or('genre.eq.Merengue,bpm.gte.128').order('title'), ['Tres', 'Uno']],
    ['or with and', t().or('and(genre.eq.Salsa,bpm.is.null),title.eq.Uno').order('title'), ["O'Brien (live), part 1; drop", 'Uno']],
    ['gt lt', t().gt('bpm', 119).lt('bpm', 125), ['Uno']],
    ['ilike', t().ilike('title', '%BRIEN%'), ["O'Brien (live), part 1; drop"]],
    ['hostile eq', t().eq('title', "x' or '1'='1"), []],
    ['order nulls first', t().order('bpm', { ascending: true, nullsFirst: true }).limit(1), ["O'Brien (live), part 1; drop"]],
    ['range', t().order('title').range(1, 2), ['Tres', 'Uno']],
  ];
  for (const [name, query, titles] of cases) {
    const { data, error } = await query;
    assert.equal(error, null, name);
    assert.deepEqual(data.map((r: any) => r.title), titles, name);
  }
  const head = await b.client.from('it_tracks').select('*', { count: 'exact', head: true }).eq('owner_id', a.id);
  assert.equal(head.error, null);
  assert.equal(head.count, 3);
  assert.equal(head.data, null);
  const page = await b.client.from('it_tracks').select('title', { count: 'exact' }).order('title').range(0, 0);
  assert.equal(page.count, 3);
  assert.equal(page.data!.length, 1);
});

test('single and maybeSingle', async () => {
  const none = await a.client.from('it_profiles').select('*').eq('id', '00000000-0000-0000-0000-000000000000').maybeSingle();
  assert.equal(none.error, null);
  assert.equal(none.data, null);
  const one = await a.client.from('it_profiles').select('*').eq('id', a.id).maybeSingle();
  assert.equal(one.data.artist_name, 'alfa');
  const many = await a.client.from('it_tracks').select('*').maybeSingle();
  assert.equal(many.error?.code, 'PGRST116');
  const single = await a.client.from('it_tracks').select('*').eq('title', 'nada').single();
  assert.equal(single.error?.code, 'PGRST116');
  assert.equal(single.status, 406);
});

test('insert, update, upsert on named conflict columns, delete', async () => {
  const up1 = await a.client.from('it_folders').upsert({ owner_id: a.id, name: 'Salsa' }, { onConflict: 'owner_id,name' }).select().single();
  assert.equal(up1.error, null);
  const up2 = await a.client.from('it_folders').upsert({ owner_id: a.id, name: 'Salsa' }, { onConflict: 'owner_id,name' }).select().single();
  assert.equal(up2.error, null);
  assert.equal(up2.data.id, up1.data.id);
  const ignored = await a.client.from('it_folders').upsert({ owner_id: a.id, name: 'Salsa' }, { onConflict: 'owner_id,name', ignoreDuplicates: true }).select();
  assert.deepEqual(ignored.data, []);

  const upd = await a.client.from('it_profiles').update({ artist_name: 'Alfa Nuevo' }).eq('id', a.id).select('artist_name');
  assert.deepEqual(upd.data, [{ artist_name: 'Alfa Nuevo' }]);
  // Row-level security: B's update of A's profile touches nothing.
  const foreign = await b.client.from('it_profiles').update({ artist_name: 'hack' }).eq('id', a.id).select();
  assert.deepEqual(foreign.data, []);

  const dup = await a.client.from('it_folders').insert({ owner_id: a.id, name: 'Salsa' });
  assert.equal(dup.error?.code, '23505');
  assert.equal(dup.status, 409);
  const bad = await a.client.from('it_folders').insert({ owner_id: b.id, name: 'ajena' });
  assert.equal(bad.error?.code, '42501');

  const del = await a.client.from('it_folders').delete().eq('id', up1.data.id).select('name');
  assert.deepEqual(del.data, [{ name: 'Salsa' }]);
});

test('row-level security through the API: A cannot read B\'s transfers', async () => {
  const c = await member(cloud, 'charlie');
  const mine = await b.client.from('it_transfers').insert({ requester_id: b.id, owner_id: c.id }).select().single();
  assert.equal(mine.error, null);
  const seenByA = await a.client.from('it_transfers').select('*');
  assert.deepEqual(seenByA.data, []);
  const seenByOwner = await c.client.from('it_transfers').select('*').eq('id', mine.data.id);
  assert.equal(seenByOwner.data!.length, 1);
  const anon = await cloud.client().from('it_transfers').select('*');
  assert.ok(anon.error || anon.data!.length === 0);
});

test('rpc: scalars, sets, json and array parameters, errors', async () => {
  assert.equal((await a.client.rpc('it_add', { a: 2, b: 3 })).data, 5);
  assert.equal((await a.client.rpc('it_add', { a: 2 })).data, 3);
  assert.equal((await a.client.rpc('it_whoami')).data, a.id);
  assert.equal((await cloud.client().rpc('it_whoami')).data, 'anon');
  const echo = await a.client.rpc('it_echo', { p_items: [{ x: 1 }], p_tags: ['a', 'b,c'] });
  assert.deepEqual(echo.data, { items: [{ x: 1 }], tags: ['a', 'b,c'] });
  const set = await b.client.rpc('it_my_transfers', { p_status: 'waiting' });
  assert.equal(set.error, null);
  assert.equal(set.data.length, 1);
  const missing = await a.client.rpc('no_such_function', { p_x: 1 });
  assert.equal(missing.error?.code, 'PGRST202');
  const wrongArgs = await a.client.rpc('it_add', { z: 1 });
  assert.equal(wrongArgs.error?.code, 'PGRST202');
  const raised = await a.client.rpc('it_fail', { p_message: 'cupo lleno' });
  assert.equal(raised.error?.code, 'P0001');
  assert.equal(raised.error?.message, 'cupo lleno');
});

test('bad input gets PostgREST errors', async () => {
  const cases: Array<[string, RequestInit, number, string]> = [
    ['/rest/v1/it_tracks?select=nope', {}, 400, '42703'],
    ['/rest/v1/no_table', {}, 404, 'PGRST205'],
    ['/rest/v1/it_tracks?title=zz.1', {}, 400, 'PGRST100'],
    ['/rest/v1/it_tracks?or=(title.eq.a', {}, 400, 'PGRST100'],
    ['/rest/v1/it_tracks?select=*,it_messages(*)', {}, 400, 'PGRST200'],
    ['/rest/v1/it_tracks?title=eq.a;drop%20table%20it_tracks', {}, 200, ''],
    ['/rest/v1/it_tracks?%22title%22%3Bdrop=eq.a', {}, 400, '42703'],
    ['/rest/v1/it_tracks', { method: 'POST', body: '{"title": ' }, 400, 'PGRST102'],
    ['/rest/v1/it_tracks', { method: 'POST', body: JSON.stringify({ nope: 1 }) }, 400, 'PGRST204'],
    ['/rest/v1/it_tracks?limit=-1', {}, 400, 'PGRST100'],
  ];
  for (const [path, init, status, code] of cases) {
    const r = await raw(cloud, path, { ...init, token: a.token, headers: { 'content-type': 'application/json' } });
    assert.equal(r.status, status, path);
    if (code) assert.equal((await r.json()).code, code, path);
  }
  assert.equal(cloud.psql('select count(*) from public.it_tracks'), '3');
});
