import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startCloud, member, publish, raw, type Cloud, type Member } from './harness.ts';

let cloud: Cloud;
let a: Member, b: Member, c: Member, pending: Member;
let folderId: string;
let tracks: Record<string, string>;
const hostile = "Salsa/O'Brien (live), part 1; drop.mp3";

before(async () => {
  cloud = await startCloud();
  [a, b, c] = [await member(cloud, 'alfa'), await member(cloud, 'bravo'), await member(cloud, 'charlie')];
  pending = await member(cloud, 'pendiente', true);
  ({ folderId, tracks } = await publish(a, 'Merengue', [
    { path: 'Merengue/Uno.mp3', genre: 'Merengue', bytes: 120 },
    { path: hostile, bytes: 300 },
    { path: 'Bachata/Tres.mp3', genre: 'Bachata', bytes: 128 },
  ]));
});
after(async () => cloud?.stop());

test('the profile read of the sign-in flow, for active and pending members', async () => {
  // The member's own row, private columns included, comes from get_my_profile.
  const own = await pending.client.rpc('get_my_profile');
  assert.equal(own.error, null);
  assert.equal(own.data[0].status, 'pending');
  assert.equal(own.data[0].artist_name, 'pendiente');
  assert.equal(own.data[0].email, pending.email);
  // A pending member sees nobody else; an active one sees the active directory.
  assert.equal((await pending.client.from('profiles').select('id, status').eq('id', a.id).maybeSingle()).data, null);
  assert.equal((await b.client.from('profiles').select('artist_name').eq('id', a.id).maybeSingle()).data.artist_name, 'alfa');
  const none = await a.client.from('profiles').select('id, artist_name').eq('id', '00000000-0000-0000-0000-000000000000').maybeSingle();
  assert.deepEqual([none.error, none.data], [null, null]);
});

test('embedding: folders with their tracks, transfers with their track, messages with the sender', async () => {
  const folders = await a.client.from('music_folders').select('*, tracks(*)').eq('owner_id', a.id);
  assert.equal(folders.error, null);
  assert.equal(folders.data!.length, 1);
  assert.equal(folders.data![0].tracks.length, 3);
  // Folders are private to their owner, tracks are not.
  assert.deepEqual((await b.client.from('music_folders').select('*, tracks(*)').eq('owner_id', a.id)).data, []);

  const room = await a.client.rpc('create_chat_group', { group_name: 'Sala Merengue', group_visibility: 'public' });
  assert.equal(room.error, null);
  const sent = await a.client.from('messages').insert({ group_id: room.data, sender_id: a.id, body: 'hola' });
  assert.equal(sent.error, null);
  const msgs = await b.client
    .from('messages')
    .select('id, body, profiles!messages_sender_id_fkey(id, artist_name), sender:profiles!messages_sender_id_fkey(artist_name)')
    .eq('group_id', room.data);
  assert.equal(msgs.error, null);
  assert.equal(msgs.data![0].profiles.artist_name, 'alfa');
  assert.equal(msgs.data![0].sender.artist_name, 'alfa');
  // Two keys lead from messages to profiles: without a hint the embedding is ambiguous.
  assert.equal((await b.client.from('messages').select('*, profiles(artist_name)')).error?.code, 'PGRST201');
});

test('filters, ordering, ranges and counts on the catalogue', async () => {
  const t = () => b.client.from('tracks').select('title, bytes').eq('owner_id', a.id);
  const titles: Array<[string, any, string[]]> = [
    ['eq', t().eq('genre', 'Merengue'), ['Uno']],
    ['in with a comma and quotes', t().in('title', ["O'Brien (live), part 1; drop", 'Tres']).order('title'), ["O'Brien (live), part 1; drop", 'Tres']],
    ['is null', t().is('genre', null), ["O'Brien (live), part 1; drop"]],
    ['not is null', t().not('genre', 'is', null).order('bytes', { ascending: false }), ['Tres', 'Uno']],
    ['or', t().or('genre.eq.Merengue,bytes.gte.300').order('title'), ["O'Brien (live), part 1; drop", 'Uno']],
    ['or with and', t().or('and(genre.is.null,bytes.gt.299),title.eq.Tres').order('title'), ["O'Brien (live), part 1; drop", 'Tres']],
    ['gt lt', t().gt('bytes', 119).lt('bytes', 125), ['Uno']],
    ['ilike', t().ilike('title', '%BRIEN%'), ["O'Brien (live), part 1; drop"]],
    ['hostile eq', t().eq('title', "x' or '1'='1"), []],
    ['order nulls first', t().order('genre', { ascending: true, nullsFirst: true }).limit(1), ["O'Brien (live), part 1; drop"]],
    ['range', t().order('title').range(1, 2), ['Tres', 'Uno']],
  ];
  for (const [name, query, expected] of titles) {
    const { data, error } = await query;
    assert.equal(error, null, name);
    assert.deepEqual(data.map((r: any) => r.title), expected, name);
  }
  const head = await b.client.from('tracks').select('*', { count: 'exact', head: true }).eq('owner_id', a.id);
  assert.deepEqual([head.error, head.count, head.data], [null, 3, null]);
  const page = await b.client.from('tracks').select('title', { count: 'exact' }).eq('owner_id', a.id).order('title').range(0, 0);
  assert.deepEqual([page.count, page.data!.length], [3, 1]);
  const single = await b.client.from('tracks').select('*').eq('title', 'nada').single();
  assert.deepEqual([single.error?.code, single.status], ['PGRST116', 406]);
  assert.equal((await b.client.from('tracks').select('*').eq('owner_id', a.id).maybeSingle()).error?.code, 'PGRST116');
  // The catalogue is closed to members who may not enter yet.
  assert.deepEqual((await pending.client.from('tracks').select('id')).data, []);
});

test('upsert on named conflict columns, update, and delete', async () => {
  const row = { owner_id: a.id, local_path: '/música/Salsa', display_name: 'Salsa' };
  const up1 = await a.client.from('music_folders').upsert(row, { onConflict: 'owner_id,local_path' }).select().single();
  assert.equal(up1.error, null);
  const up2 = await a.client.from('music_folders').upsert({ ...row, display_name: 'Salsa dura' }, { onConflict: 'owner_id,local_path' }).select().single();
  assert.deepEqual([up2.data.id, up2.data.display_name], [up1.data.id, 'Salsa dura']);
  const ignored = await a.client.from('music_folders').upsert(row, { onConflict: 'owner_id,local_path', ignoreDuplicates: true }).select();
  assert.deepEqual(ignored.data, []);
  const dup = await a.client.from('music_folders').insert(row);
  assert.deepEqual([dup.error?.code, dup.status], ['23505', 409]);
  const foreign = await a.client.from('music_folders').insert({ ...row, owner_id: b.id, local_path: '/ajena' });
  assert.equal(foreign.error?.code, '42501');

  const hide = await a.client.from('tracks').update({ catalog_visible: false }).eq('id', tracks['Bachata/Tres.mp3']).select('title, catalog_visible');
  assert.deepEqual(hide.data, [{ title: 'Tres', catalog_visible: false }]);
  assert.equal((await b.client.from('tracks').select('id').eq('id', tracks['Bachata/Tres.mp3'])).data!.length, 0);
  // Row-level security: B's update of A's track touches nothing; a column outside the grant is refused.
  assert.deepEqual((await b.client.from('tracks').update({ available: false }).eq('id', tracks['Merengue/Uno.mp3']).select()).data, []);
  assert.equal((await a.client.from('tracks').update({ title: 'otro' }).eq('id', tracks['Merengue/Uno.mp3'])).error?.code, '42501');
  await a.client.from('tracks').update({ catalog_visible: true }).eq('id', tracks['Bachata/Tres.mp3']);

  const note = await a.client.from('it_notes').insert({ body: 'borrar' }).select().single();
  assert.equal((await b.client.from('it_notes').delete().eq('id', note.data.id).select()).data!.length, 0);
  const del = await a.client.from('it_notes').delete().eq('id', note.data.id).select('body');
  assert.deepEqual(del.data, [{ body: 'borrar' }]);
});

test('casts, JSON paths and many-to-many embedding in select lists', async () => {
  const cast = await b.client.from('tracks').select('title, size:bytes::text, created_at::date').eq('id', tracks['Merengue/Uno.mp3']).single();
  assert.equal(cast.error, null);
  assert.equal(cast.data.size, '120');
  assert.match(cast.data.created_at, /^\d{4}-\d{2}-\d{2}$/);

  const meta = { set: { bpm: 128, key: "8A'; drop" }, tags: ['merengue', 'live'] };
  const note = await a.client.from('it_notes').insert({ body: 'json', meta }).select('id').single();
  const paths = await a.client
    .from('it_notes')
    .select("set:meta->set, meta->set->>key, bpm:meta->set->bpm::int, meta->tags->>0, last:meta->tags->>-1, meta->nope->>x")
    .eq('id', note.data.id)
    .single();
  assert.equal(paths.error, null);
  assert.deepEqual(paths.data, { set: meta.set, key: "8A'; drop", bpm: 128, 0: 'merengue', last: 'live', x: null });
  for (const select of ['bytes::regclass', 'bytes::text;drop', 'meta->>a->b', 'meta->']) {
    const bad = await a.client.from('it_notes').select(select);
    assert.equal(bad.error?.code, 'PGRST100', select);
  }

  // groups -> profiles: a direct key (created_by) and the group_members junction.
  const room = await a.client.rpc('create_chat_group', { group_name: 'Sala Bachata' });
  assert.equal((await b.client.from('groups').select('name, profiles(*)').eq('id', room.data)).error?.code, 'PGRST201');
  const members = await b.client.from('groups').select('name, profiles!group_members(artist_name)').eq('id', room.data).single();
  assert.equal(members.error, null);
  assert.deepEqual(members.data.profiles.map((p: any) => p.artist_name).sort(), ['bravo', 'charlie', (await a.client.from('profiles').select('artist_name').eq('id', a.id).single()).data.artist_name].sort());
  const creator = await b.client.from('groups').select('name, profiles!groups_created_by_fkey(id)').eq('id', room.data).single();
  assert.equal(creator.data.profiles.id, a.id);
});

test("row-level security through the API: a member cannot read another's transfers", async () => {
  const req = await b.client.rpc('enqueue_transfer', { p_track_id: tracks['Merengue/Uno.mp3'], p_sender_id: a.id });
  assert.equal(req.error, null);
  assert.equal(req.data.status, 'queued');
  const withTrack = await b.client.from('transfers').select('*, tracks(title)').eq('id', req.data.id).single();
  assert.equal(withTrack.data.tracks.title, 'Uno');
  assert.equal((await a.client.from('transfers').select('*').eq('id', req.data.id)).data!.length, 1);
  assert.deepEqual((await c.client.from('transfers').select('*')).data, []);
  assert.deepEqual((await pending.client.from('transfers').select('*')).data, []);
  const anon = await cloud.client().from('transfers').select('*');
  assert.ok(anon.error || anon.data!.length === 0);
  // Nobody requests on someone else's behalf.
  const forged = await c.client.from('transfers').insert({ track_id: tracks['Merengue/Uno.mp3'], sender_id: a.id, receiver_id: b.id, status: 'queued' });
  assert.equal(forged.error?.code, '42501');
  const moved = await a.client.from('transfers').update({ status: 'waiting' }).eq('id', req.data.id).select('status');
  assert.deepEqual(moved.data, [{ status: 'waiting' }]);
  assert.deepEqual((await c.client.from('transfers').update({ status: 'cancelled' }).eq('id', req.data.id).select()).data, []);
});

test('rpc: scalars, row sets, objects, defaults, arrays and the errors the client reads', async () => {
  assert.equal((await b.client.rpc('get_available_track_count')).data, 3);
  assert.equal((await b.client.rpc('get_available_track_count', { p_genre: 'merengue' })).data, 1);
  const credit = await b.client.rpc('get_my_download_credit');
  assert.equal(credit.error, null);
  assert.equal(credit.data[0].unlimited, false);
  const page = await b.client.rpc('search_tracks_cursor_page', { p_query: 'brien', p_owner_ids: [a.id], p_limit: 10 });
  assert.equal(page.error, null);
  assert.deepEqual(JSON.stringify(page.data).includes("O'Brien"), true);
  const profile = await a.client.rpc('update_my_profile', { new_artist_name: 'Alfa Nuevo', new_photo_url: null, new_bio: 'Merengue de calle', new_city: null, new_country: null, new_professional_link: null });
  assert.deepEqual([profile.error, profile.data.artist_name, profile.data.bio], [null, 'Alfa Nuevo', 'Merengue de calle']);
  // Callable before sign-in.
  const release = await cloud.client().rpc('get_latest_app_release', { target_platform: 'macos-x86_64' });
  assert.deepEqual([release.error, release.data], [null, []]);

  const errors: Array<[string, any, string, RegExp?]> = [
    ['missing procedure', a.client.rpc('no_such_function', { p_x: 1 }), 'PGRST202'],
    ['unknown parameter', a.client.rpc('get_available_track_count', { genre: 'x' }), 'PGRST202'],
    ['raised by the procedure', a.client.rpc('update_my_profile', { new_artist_name: ' A ' }), '22023', /El nombre de DJ debe tener entre 2 y 80 caracteres\./],
    ['member not active', pending.client.rpc('get_my_download_credit'), '42501', /Cuenta no activa/],
    ['own track', a.client.rpc('enqueue_transfer', { p_track_id: tracks['Merengue/Uno.mp3'], p_sender_id: a.id }), '22023', /Este archivo ya es tuyo/],
    ['not for anonymous callers', cloud.client().rpc('get_available_track_count'), '42501'],
    ['helpers are not exposed', a.client.rpc('member_is_active', { member: a.id }), 'PGRST202'],
  ];
  for (const [name, call, code, message] of errors) {
    const { error } = await call;
    assert.equal(error?.code, code, name);
    if (message) assert.match(error!.message, message, name);
  }
});

test('bad input gets PostgREST errors and changes nothing', async () => {
  const cases: Array<[string, RequestInit, number, string]> = [
    ['/rest/v1/tracks?select=nope', {}, 400, '42703'],
    ['/rest/v1/no_table', {}, 404, 'PGRST205'],
    ['/rest/v1/tracks?title=zz.1', {}, 400, 'PGRST100'],
    ['/rest/v1/tracks?or=(title.eq.a', {}, 400, 'PGRST100'],
    ['/rest/v1/tracks?select=*,messages(*)', {}, 400, 'PGRST200'],
    ['/rest/v1/tracks?title=eq.a;drop%20table%20tracks', {}, 200, ''],
    ['/rest/v1/tracks?%22title%22%3Bdrop=eq.a', {}, 400, '42703'],
    ['/rest/v1/music_folders', { method: 'POST', body: '{"display_name": ' }, 400, 'PGRST102'],
    ['/rest/v1/music_folders', { method: 'POST', body: JSON.stringify({ nope: 1 }) }, 400, 'PGRST204'],
    ['/rest/v1/tracks?limit=-1', {}, 400, 'PGRST100'],
    ['/rest/v1/rpc/publish_inventory_batch', { method: 'POST', body: JSON.stringify({ items: 'no' }) }, 400, '22023'],
  ];
  for (const [path, init, status, code] of cases) {
    const r = await raw(cloud, path, { ...init, token: a.token, headers: { 'content-type': 'application/json' } });
    assert.equal(r.status, status, path);
    if (code) assert.equal((await r.json()).code, code, path);
  }
  assert.equal(cloud.psql(`select count(*) from public.tracks where owner_id = '${a.id}'`), '3');
});

test('a withdrawal of 500 tracks fits in one request line; beyond the header limit an answer, not a closed connection', async () => {
  const m = await member(cloud, 'retiro');
  const { tracks } = await publish(m, 'Retiro', Array.from({ length: 500 }, (_, i) => ({ path: `Retiro/${i}.mp3` })));
  const ids = Object.values(tracks);
  const hide = { available: false, catalog_visible: false, updated_at: new Date().toISOString() };
  const [withdrawn, offers] = await Promise.all([
    m.client.from('tracks').update(hide).in('id', ids),
    m.client.from('file_offers').update({ available: false }).in('track_id', ids).eq('owner_id', m.id),
  ]);
  assert.equal(withdrawn.error, null);
  assert.equal(offers.error, null);
  assert.equal(cloud.psql(`select count(*) from public.tracks where owner_id = '${m.id}' and not available and not catalog_visible`), '500');

  const tooMany = Array.from({ length: 3000 }, () => randomUUID());
  const line = await m.client.from('tracks').update(hide).in('id', tooMany);
  assert.equal(line.status, 414);
  assert.equal(line.error?.code, 'PGRST414');
  const fields = await raw(cloud, '/rest/v1/tracks?select=id', { token: m.token, headers: { 'x-padding': 'y'.repeat(70_000) } });
  assert.equal(fields.status, 431);
  assert.equal((await fields.json()).code, 'PGRST431');
  const auth = await raw(cloud, `/auth/v1/user?pad=${'z'.repeat(70_000)}`, { token: m.token });
  assert.equal(auth.status, 414);
  assert.equal((await auth.json()).error_code, 'request_header_too_large');
  assert.equal((await m.client.from('tracks').select('id').limit(1)).error, null);
});
