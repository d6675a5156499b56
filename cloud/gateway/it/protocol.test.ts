// The client library's own features against a schema that is not the community's: a database
// of its own in the throw-away cluster, served by a second gateway with --database-url.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawnSync, type ChildProcess } from 'node:child_process';
import type { SupabaseClient } from '@supabase/supabase-js';
import { startCloud, launch, clientFor, type Cloud } from './harness.ts';

let cloud: Cloud;
let gateway: ChildProcess;
let dataDir: string;
let url: string;
let key: string;
let db: SupabaseClient;
let service: SupabaseClient;
let sql: (text: string) => string;

const schema = `
create table people (id serial primary key, name text not null, "first name" text, data jsonb, created_at timestamptz not null default now());
create table profiles (person_id int primary key references people (id), bio text);
create table posts (
  id serial primary key,
  author_id int references people (id),
  editor_id int references people (id),
  title text not null,
  body text,
  score int not null default 0,
  span int4range,
  doc tsvector generated always as (to_tsvector('english', coalesce(body, ''))) stored
);
create table tags (id serial primary key, label text unique not null);
create table post_tags (post_id int references posts (id), tag_id int references tags (id), primary key (post_id, tag_id));
create function display_name(p people) returns text language sql stable as $$ select upper(p.name) $$;
create function posts_by(author int) returns setof posts language sql stable as $$ select * from posts where author_id = author $$;
create function scores() returns table (title text, score int) language sql stable as $$ select title, score from posts $$;
grant usage on schema public to anon, authenticated, service_role;
grant all on all tables in schema public to anon, authenticated, service_role;
grant all on all sequences in schema public to anon, authenticated, service_role;
insert into people (name, "first name", data) values ('ana', 'Ana', '{"rank": 2, "city": "Santo Domingo"}'),
  ('beto', 'Beto', '{"rank": 1}'), ('cora', null, null);
insert into profiles values (1, 'DJ de merengue');
insert into posts (author_id, editor_id, title, body, score, span) values
  (1, 2, 'Salsa dura', 'the salsa of the seventies', 5, '[1,5)'),
  (1, 2, 'Merengue típico', 'accordion and tambora', 3, '[5,9)'),
  (2, 1, 'Bachata', 'guitar salsa songs and bachata', 8, '[20,30)');
insert into tags (label) values ('clásico'), ('nuevo');
create view authors as select id, name from people;
create view post_list as select id, title, author_id from posts;
grant select on authors, post_list to anon, authenticated, service_role;
create schema archive;
create table archive.posts (id serial primary key, title text not null);
create function archive.titles() returns setof archive.posts language sql stable as $$ select * from archive.posts $$;
grant usage on schema archive to anon, authenticated, service_role;
grant all on all tables in schema archive to anon, authenticated, service_role;
grant all on all sequences in schema archive to anon, authenticated, service_role;
insert into archive.posts (title) values ('Archivado');
insert into post_tags values (1, 1), (2, 1), (3, 2);
`;

function jwt(secret: string, claims: object): string {
  const b64 = (x: object) => Buffer.from(JSON.stringify(x)).toString('base64url');
  const head = b64({ alg: 'HS256', typ: 'JWT' });
  const body = b64({ ...claims, exp: Math.floor(Date.now() / 1000) + 3600 });
  return `${head}.${body}.${createHmac('sha256', secret).update(`${head}.${body}`).digest('base64url')}`;
}

before(async () => {
  cloud = await startCloud();
  const host = join(cloud.dataDir, 'postgres');
  cloud.psql('create database protocol_it');
  sql = (text: string) => {
    const r = spawnSync('psql', ['-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1', `host=${host} port=5432 user=postgres dbname=protocol_it`], {
      input: text,
      encoding: 'utf8',
    });
    if (r.status !== 0) throw new Error(`psql failed: ${r.stderr}`);
    return r.stdout.trim();
  };
  sql(schema);
  dataDir = mkdtempSync(join(tmpdir(), 'tarsels-protocol-'));
  const started = await launch([
    '--data-dir', dataDir, '--listen', '127.0.0.1:0',
    '--database-url', `host=${host} port=5432 user=authenticator dbname=protocol_it`,
    '--schemas', 'public, archive',
  ]);
  gateway = started.child;
  url = started.url;
  key = started.publishableKey;
  db = clientFor(url, key);
  const secret = readFileSync(join(dataDir, 'jwt-secret'), 'utf8').trim();
  service = clientFor(url, key);
  const token = jwt(secret, { role: 'service_role' });
  (service as any).rest.headers = { ...(service as any).rest.headers, Authorization: `Bearer ${token}` };
});

after(async () => {
  if (gateway) {
    const exited = new Promise((r) => gateway.once('exit', r));
    gateway.kill('SIGTERM');
    await exited;
  }
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
  await cloud?.stop();
});

test('a single-object write that touches several rows, or more than max-affected, keeps nothing', async () => {
  const before = sql('select string_agg(score::text, \',\' order by id) from posts');
  const one = await db.from('posts').update({ score: 0 }).eq('author_id', 1).select().single();
  assert.deepEqual([one.status, one.error?.code, one.error?.details], [406, 'PGRST116', 'The result contains 2 rows']);
  const none = await db.from('posts').delete().eq('id', -1).select().single();
  assert.deepEqual([none.status, none.error?.code], [406, 'PGRST116']);
  const capped = await db.from('posts').update({ score: 0 }).gte('score', 0).maxAffected(2);
  assert.deepEqual([capped.status, capped.error?.code, capped.error?.details], [400, 'PGRST124', 'The query affects 3 rows']);
  const deleted = await db.from('posts').delete().gte('score', 100).maxAffected(0);
  assert.equal(deleted.error, null);
  assert.equal(sql('select string_agg(score::text, \',\' order by id) from posts'), before);
  // Within the limit the write stays.
  const within = await db.from('posts').update({ score: 6 }).eq('id', 1).maxAffected(1).select('score');
  assert.deepEqual([within.error, within.data], [null, [{ score: 6 }]]);
  assert.equal(sql('select score from posts where id = 1'), '6');
  sql('update posts set score = 5 where id = 1');
  const strict = await fetch(`${url}/rest/v1/posts`, { method: 'DELETE', headers: { apikey: key, Prefer: 'handling=strict, sideways' } });
  assert.deepEqual([strict.status, (await strict.json()).code], [400, 'PGRST122']);
});

test('tx=rollback answers what the write would do and keeps nothing; missing=default fills defaults', async () => {
  const tried = await db.from('people').insert({ name: 'nadie' }).select('name').rollback();
  assert.deepEqual([tried.error, tried.data], [null, [{ name: 'nadie' }]]);
  assert.equal(sql("select count(*) from people where name = 'nadie'"), '0');
  const rolled = await fetch(`${url}/rest/v1/people?id=eq.3`, { method: 'DELETE', headers: { apikey: key, Prefer: 'tx=rollback' } });
  assert.deepEqual([rolled.status, rolled.headers.get('preference-applied')], [204, 'tx=rollback']);
  assert.equal(sql('select count(*) from people where id = 3'), '1');

  const bulk = await db.from('posts').insert([{ title: 'Uno' }, { title: 'Dos', score: 9 }], { defaultToNull: false }).select('title, score');
  assert.deepEqual([bulk.error, bulk.data], [null, [{ title: 'Uno', score: 0 }, { title: 'Dos', score: 9 }]]);
  // Without it, the missing key is null (and the not-null column refuses it).
  const nulls = await db.from('posts').insert([{ title: 'Tres' }, { title: 'Cuatro', score: 9 }]);
  assert.equal(nulls.error?.code, '23502');
  sql("delete from posts where title in ('Uno', 'Dos')");
});

test('filter operators: like and ilike over lists, ranges, full-text search', async () => {
  const titles = async (q: any) => {
    const { data, error } = await q;
    assert.equal(error, null);
    return data.map((r: any) => r.title).sort();
  };
  const p = () => db.from('posts').select('title');
  const cases: Array<[string, any, string[]]> = [
    ['like any', p().likeAnyOf('title', ['Salsa*', '*típico']), ['Merengue típico', 'Salsa dura']],
    ['like all', p().likeAllOf('title', ['S*', '*a']), ['Salsa dura']],
    ['ilike any', p().ilikeAnyOf('title', ['%SALSA%', 'bach%']), ['Bachata', 'Salsa dura']],
    ['ilike all', p().ilikeAllOf('title', ['%a%', '%DURA']), ['Salsa dura']],
    ['not like any', p().not('title', 'like(any)', '{Salsa*,Bach*}'), ['Merengue típico']],
    ['sl', p().rangeLt('span', '[10,12)'), ['Merengue típico', 'Salsa dura']],
    ['sr', p().rangeGt('span', '[10,12)'), ['Bachata']],
    ['nxl', p().rangeGte('span', '[5,6)'), ['Bachata', 'Merengue típico']],
    ['nxr', p().rangeLte('span', '[5,6)'), ['Salsa dura']],
    ['adj', p().rangeAdjacent('span', '[9,20)'), ['Bachata', 'Merengue típico']],
    ['fts', p().textSearch('doc', 'salsa & seventies'), ['Salsa dura']],
    ['fts with config', p().textSearch('doc', 'salsa', { config: 'english' }), ['Bachata', 'Salsa dura']],
    ['plfts', p().textSearch('doc', 'guitar songs', { type: 'plain' }), ['Bachata']],
    ['phfts', p().textSearch('doc', 'salsa songs', { type: 'phrase', config: 'english' }), ['Bachata']],
    ['wfts', p().textSearch('doc', '"accordion and" -guitar', { type: 'websearch' }), ['Merengue típico']],
    ['fts on text', p().textSearch('body', 'tambora'), ['Merengue típico']],
    ['hostile', p().likeAnyOf('title', ["x'); drop table posts; --"]), []],
    ['in a logic tree', p().or('title.like(any).{Salsa*,Bach*},score.gt.4'), ['Bachata', 'Salsa dura']],
  ];
  for (const [name, q, expected] of cases) assert.deepEqual(await titles(q), expected, name);
  const bad = await p().filter('title', 'like(any)', 'Salsa*');
  assert.deepEqual([bad.status, bad.error?.code], [400, 'PGRST100']);
});

test('procedures returning rows take select, filters, order, limit and counts', async () => {
  const r = await db.rpc('posts_by', { author: 1 }, { count: 'exact' }).select('title, score').gt('score', 1).order('score').limit(1);
  assert.deepEqual([r.error, r.data, r.count], [null, [{ title: 'Merengue típico', score: 3 }], 2]);
  const embedded = await db.rpc('posts_by', { author: 2 }).select('title, people!author_id(name)').single();
  assert.deepEqual(embedded.data, { title: 'Bachata', people: { name: 'beto' } });
  const table = await db.rpc('scores').select('title').lt('score', 5);
  assert.deepEqual(table.data, [{ title: 'Merengue típico' }]);
  const get = await db.rpc('posts_by', { author: 1 }, { get: true }).select('id').eq('title', 'Salsa dura');
  assert.deepEqual([get.error, get.data], [null, [{ id: 1 }]]);
  const many = await db.rpc('posts_by', { author: 1 }).single();
  assert.deepEqual([many.status, many.error?.code], [406, 'PGRST116']);
  const head = await db.rpc('scores', {}, { head: true, count: 'exact' });
  assert.deepEqual([head.error, head.count], [null, 3]);
});

test('embedding: one-to-one as an object, by key name or column, empty embeds, and the errors', async () => {
  const one = await db.from('people').select('name, profiles(bio)').eq('id', 1).single();
  assert.deepEqual(one.data, { name: 'ana', profiles: { bio: 'DJ de merengue' } });
  const none = await db.from('people').select('name, profiles(bio)').eq('id', 2).single();
  assert.deepEqual(none.data, { name: 'beto', profiles: null });
  const byKey = await db.from('posts').select('title, posts_editor_id_fkey(name)').eq('id', 1).single();
  assert.deepEqual(byKey.data, { title: 'Salsa dura', posts_editor_id_fkey: { name: 'beto' } });
  const byColumn = await db.from('posts').select('title, author_id(name)').eq('id', 3).single();
  assert.deepEqual(byColumn.data, { title: 'Bachata', author_id: { name: 'beto' } });
  const through = await db.from('tags').select('label, posts(title)').eq('label', 'nuevo').single();
  assert.deepEqual(through.data, { label: 'nuevo', posts: [{ title: 'Bachata' }] });

  // An empty embed filters without appearing.
  const empty = await db.from('people').select('name, posts!author_id()').eq('posts.title', 'Bachata').not('posts', 'is', null);
  assert.deepEqual(empty.data, [{ name: 'beto' }]);
  const inner = await db.from('people').select('name, posts!author_id!inner()').order('name');
  assert.deepEqual(inner.data, [{ name: 'ana' }, { name: 'beto' }]);
  const without = await db.from('people').select('name, posts!author_id()').is('posts', null);
  assert.deepEqual(without.data, [{ name: 'cora' }]);

  const unknown = await db.from('posts').select('*, nowhere(*)');
  assert.deepEqual([unknown.status, unknown.error?.code], [400, 'PGRST200']);
  assert.match(unknown.error!.message, /'posts' and 'nowhere'/);
  const ambiguous = await db.from('posts').select('*, people(*)');
  assert.deepEqual([ambiguous.status, ambiguous.error?.code], [300, 'PGRST201']);
  assert.deepEqual((ambiguous.error!.details as any).map((d: any) => d.relationship), [
    'posts_author_id_fkey using posts(author_id) and people(id)',
    'posts_editor_id_fkey using posts(editor_id) and people(id)',
  ]);
  assert.match(ambiguous.error!.hint, /'people!posts_author_id_fkey', 'people!posts_editor_id_fkey'/);
  const twice = await db.from('people').select('*, posts!author_id(*), posts!editor_id(*)');
  assert.deepEqual([twice.status, twice.error?.code], [400, '42712']);
});

test('aggregates, spreads and computed fields', async () => {
  const agg = await db.from('posts').select('author_id, id.count(), total:score.sum(), score.max()').order('author_id');
  assert.deepEqual(agg.data, [
    { author_id: 1, count: 2, total: 8, max: 5 },
    { author_id: 2, count: 1, total: 8, max: 8 },
  ]);
  const all = await db.from('posts').select('count()');
  assert.deepEqual(all.data, [{ count: 3 }]);
  const counted = await db.from('people').select('name, posts!author_id(count)').order('id');
  assert.deepEqual(counted.data, [
    { name: 'ana', posts: [{ count: 2 }] },
    { name: 'beto', posts: [{ count: 1 }] },
    { name: 'cora', posts: [{ count: 0 }] },
  ]);
  const nested = await db.from('people').select('name, posts!author_id(score.avg()::int)').eq('id', 1).single();
  assert.deepEqual(nested.data, { name: 'ana', posts: [{ avg: 4 }] });
  const spread = await db.from('posts').select('title, ...people!author_id(author:name, data->rank)').eq('id', 3).single();
  assert.deepEqual(spread.data, { title: 'Bachata', author: 'beto', rank: 1 });
  const many = await db.from('people').select('name, ...posts!author_id(title, score)').eq('id', 1).order('score', { referencedTable: 'posts' }).single();
  assert.deepEqual([many.error, many.data], [null, { name: 'ana', title: ['Merengue típico', 'Salsa dura'], score: [3, 5] }]);
  const computed = await db.from('people').select('name, display_name').eq('display_name', 'ANA');
  assert.deepEqual(computed.data, [{ name: 'ana', display_name: 'ANA' }]);
  const written = await db.from('people').update({ name: 'ana' }).eq('id', 1).select('display_name');
  assert.deepEqual([written.error, written.data], [null, [{ display_name: 'ANA' }]]);
});

test('counts, upsert status, JSON path order, columns with spaces, CSV and plans', async () => {
  for (const count of ['planned', 'estimated'] as const) {
    const head = await db.from('posts').select('*', { count, head: true });
    assert.equal(head.error, null, count);
    assert.equal(typeof head.count, 'number', count);
  }
  const planned = await fetch(`${url}/rest/v1/posts?select=id`, { method: 'HEAD', headers: { apikey: key, Prefer: 'count=planned' } });
  assert.match(planned.headers.get('content-range')!, /^0-2\/\d+$/);
  assert.equal(planned.status, Number(planned.headers.get('content-range')!.split('/')[1]) > 3 ? 206 : 200);
  const page = await db.from('posts').select('id', { count: 'exact' }).order('id').range(0, 1);
  assert.deepEqual([page.status, page.count, page.data!.length], [206, 3, 2]);

  const created = await db.from('tags').upsert({ label: 'remix' }, { onConflict: 'label' }).select().single();
  assert.equal(created.status, 201);
  const updated = await db.from('tags').upsert({ id: created.data.id, label: 'remix' }, { onConflict: 'id' }).select().single();
  assert.deepEqual([updated.status, updated.data], [200, { id: created.data.id, label: 'remix' }]);

  const ordered = await db.from('people').select('name').order('data->rank', { ascending: true, nullsFirst: false });
  assert.deepEqual(ordered.data!.map((r: any) => r.name), ['beto', 'ana', 'cora']);
  const byText = await db.from('people').select('name').not('data', 'is', null).order('data->>city', { ascending: false, nullsFirst: false });
  assert.deepEqual(byText.data!.map((r: any) => r.name), ['ana', 'beto']);

  // A bulk insert names its columns in `columns=`, quoted; one holds a space.
  const spaced = await db.from('people').insert([{ name: 'dora', 'first name': 'Dora' }, { name: 'eli' }]).select('name, "first name"');
  assert.deepEqual([spaced.error, spaced.data], [null, [{ name: 'dora', 'first name': 'Dora' }, { name: 'eli', 'first name': null }]]);

  const csv = await db.from('people').select('name, "first name", data').in('id', [1, 2]).order('id').csv();
  assert.deepEqual([csv.error, csv.data], [null, 'name,first name,data\nana,Ana,"{""city"": ""Santo Domingo"", ""rank"": 2}"\nbeto,Beto,"{""rank"": 1}"']);

  const plan = await service.from('posts').select('title').eq('id', 1).explain({ format: 'json' });
  assert.equal(plan.error, null);
  assert.ok(Array.isArray(plan.data) && (plan.data as any)[0].Plan, JSON.stringify(plan.data));
  const analyzed = await service.from('people').delete().eq('id', 3).explain({ analyze: true, format: 'json' });
  assert.ok((analyzed.data as any)?.[0]?.['Execution Time'] >= 0, JSON.stringify([analyzed.status, analyzed.error, analyzed.data]));
  assert.equal(sql('select count(*) from people where id = 3'), '1');
  const refused = await db.from('posts').select('title').explain({ format: 'json' });
  assert.deepEqual([refused.status, refused.error?.code], [406, 'PGRST107']);
});

test('several schemas through Accept-Profile and Content-Profile, public by default', async () => {
  const archive = db.schema('archive');
  assert.deepEqual((await archive.from('posts').select('title')).data, [{ title: 'Archivado' }]);
  const added = await archive.from('posts').insert({ title: 'Nuevo' }).select('title').single();
  assert.deepEqual([added.error, added.data], [null, { title: 'Nuevo' }]);
  assert.equal(sql("select count(*) from archive.posts where title = 'Nuevo'"), '1');
  assert.equal(sql("select count(*) from public.posts where title = 'Nuevo'"), '0');
  assert.deepEqual((await archive.rpc('titles').select('title').eq('title', 'Archivado')).data, [{ title: 'Archivado' }]);
  // The default is the first exposed schema; public tables keep their own rows.
  assert.equal((await db.from('posts').select('id')).data!.length, 3);
  const hidden = await db.schema('pg_catalog').from('pg_authid').select('*');
  assert.deepEqual([hidden.status, hidden.error?.code, hidden.error?.message], [406, 'PGRST106', 'The schema must be one of the following: public, archive']);
  const missing = await archive.from('people').select('*');
  assert.deepEqual([missing.status, missing.error?.code, missing.error?.message], [404, 'PGRST205', "Could not find the table 'archive.people' in the schema cache"]);
});

test('relations through views: a view showing the columns of a key carries it', async () => {
  const viaView = await db.from('post_list').select('title, people(name)').eq('id', 3).single();
  assert.deepEqual([viaView.error, viaView.data], [null, { title: 'Bachata', people: { name: 'beto' } }]);
  const toView = await db.from('people').select('name, post_list(title)').eq('id', 2).single();
  assert.deepEqual([toView.error, toView.data], [null, { name: 'beto', post_list: [{ title: 'Bachata' }] }]);
  const both = await db.from('authors').select('name, post_list(title)').eq('id', 2).single();
  assert.deepEqual([both.error, both.data], [null, { name: 'beto', post_list: [{ title: 'Bachata' }] }]);
  // Two keys lead from posts to the people the view shows: the hint picks one.
  assert.equal((await db.from('posts').select('title, authors(name)')).error?.code, 'PGRST201');
  const hinted = await db.from('posts').select('title, authors!editor_id(name)').eq('id', 3).single();
  assert.deepEqual([hinted.error, hinted.data], [null, { title: 'Bachata', authors: { name: 'ana' } }]);
});
