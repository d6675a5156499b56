// The request path under pressure: one pooled connection reused across failed and good
// transactions, and sign-ins beyond the hashing queue answered at once instead of piling up.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startCloud, member, raw, type Cloud } from './harness.ts';

const clouds: Cloud[] = [];
after(async () => {
  for (const c of clouds) await c.stop();
});

test('one pooled connection stays usable after failures in every step of a transaction', async () => {
  const cloud = await startCloud(['--pool', '1']);
  clouds.push(cloud);
  const a = await member(cloud, 'pool');
  const get = async (path: string) => {
    const r = await raw(cloud, path, { token: a.token });
    return { status: r.status, body: await r.json() };
  };
  // Each failing shape runs twice: the second time its statement is already prepared.
  const cases: Array<[string, number, string | null]> = [
    [`/rest/v1/profiles?select=id&id=eq.${a.id}`, 200, null],
    ['/rest/v1/profiles?select=id&id=eq.not-a-uuid', 400, '22P02'], // fails binding a value
    ['/rest/v1/profiles?select=id&id=eq.not-a-uuid', 400, '22P02'],
    [`/rest/v1/profiles?select=id&id=eq.${a.id}`, 200, null],
    ['/rest/v1/rpc/search_tracks_cursor_page?p_limit=many', 400, '22P02'], // fails inside the call
    ['/rest/v1/rpc/search_tracks_cursor_page?p_limit=many', 400, '22P02'],
    ['/rest/v1/profiles?select=nope', 400, '42703'], // refused before reaching the database
    [`/rest/v1/profiles?select=id,artist_name&id=eq.${a.id}`, 200, null],
  ];
  for (const [path, status, code] of cases) {
    const r = await get(path);
    assert.equal(r.status, status, `${path}: ${JSON.stringify(r.body)}`);
    if (code) assert.equal(r.body.code, code, path);
    else assert.ok(typeof r.body === 'object' && r.body !== null, path);
  }
  // Writes through the same connection: a refused insert, then the member's own update.
  const denied = await a.client.from('transfers').insert({ track_id: a.id, sender_id: a.id, receiver_id: a.id });
  assert.ok(denied.error, 'an insert the rules refuse fails');
  const own = await a.client.from('profiles').select('artist_name').eq('id', a.id).maybeSingle();
  assert.equal(own.error, null);
});

test('sign-ins beyond the hashing queue get 429 at once; the queue drains and serves again', async () => {
  const cloud = await startCloud(['--hash-threads', '1', '--hash-queue', '0', '--signin-limit', '1000']);
  clouds.push(cloud);
  const a = await member(cloud, 'cola');
  const attempts = await Promise.all(
    Array.from({ length: 6 }, () => cloud.client().auth.signInWithPassword({ email: a.email, password: 'secreto123' })),
  );
  const ok = attempts.filter((r) => !r.error);
  const busy = attempts.filter((r) => r.error);
  assert.ok(ok.length >= 1, 'the first sign-in is hashed');
  assert.ok(busy.length >= 1, 'the others do not wait behind it');
  for (const r of busy) {
    assert.equal(r.error!.status, 429);
    assert.match(r.error!.message, /Request rate limit reached/);
  }
  const again = await cloud.client().auth.signInWithPassword({ email: a.email, password: 'secreto123' });
  assert.equal(again.error, null);
  const wrong = await cloud.client().auth.signInWithPassword({ email: a.email, password: 'otra-clave' });
  assert.match(wrong.error!.message, /Invalid login credentials/);
});
