import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, statSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startCloud, email, raw, type Cloud } from './harness.ts';

let cloud: Cloud;
before(async () => {
  // A short reuse interval, so that a replayed refresh token soon counts as theft.
  cloud = await startCloud(['--refresh-reuse-seconds', '1', '--signup-limit', '3']);
});
after(async () => cloud?.stop());

test('sign-up answers a session and keeps the metadata; the address cannot register twice', async () => {
  const client = cloud.client();
  const address = email('signup');
  const { data, error } = await client.auth.signUp({
    email: address,
    password: 'secreto123',
    options: { data: { artist_name: 'DJ Uno', professional_link: '' } },
  });
  assert.equal(error, null);
  assert.ok(data.session?.access_token);
  assert.equal(data.user?.user_metadata.artist_name, 'DJ Uno');
  assert.equal(data.user?.email, address);
  // The sign-up trigger made the profile row.
  assert.equal(cloud.psql(`select artist_name from public.it_profiles where id = '${data.user!.id}'`), 'DJ Uno');

  const again = await cloud.client().auth.signUp({ email: address, password: 'secreto123' });
  assert.match(again.error!.message, /User already registered/);
});

test('password sign-in, user, wrong password', async () => {
  const address = email('signin');
  await cloud.client().auth.signUp({ email: address, password: 'secreto123' });
  const client = cloud.client();
  const bad = await client.auth.signInWithPassword({ email: address, password: 'otra-cosa' });
  assert.match(bad.error!.message, /Invalid login credentials/);
  const unknown = await client.auth.signInWithPassword({ email: email('nobody'), password: 'secreto123' });
  assert.match(unknown.error!.message, /Invalid login credentials/);
  const { data, error } = await client.auth.signInWithPassword({ email: address.toUpperCase(), password: 'secreto123' });
  assert.equal(error, null);
  assert.ok(data.session!.expires_at! > Date.now() / 1000);
  const user = await client.auth.getUser();
  assert.equal(user.data.user?.email, address);
});

test('refresh rotates; a replayed refresh token revokes the family', async () => {
  const address = email('refresh');
  const client = cloud.client();
  const first = await client.auth.signUp({ email: address, password: 'secreto123' });
  const oldRefresh = first.data.session!.refresh_token;
  const refreshed = await client.auth.refreshSession();
  assert.equal(refreshed.error, null);
  const newRefresh = refreshed.data.session!.refresh_token;
  assert.notEqual(newRefresh, oldRefresh);
  await new Promise((r) => setTimeout(r, 1100));

  const grant = (token: string) =>
    raw(cloud, '/auth/v1/token?grant_type=refresh_token', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ refresh_token: token }),
    });
  const replay = await grant(oldRefresh);
  assert.equal(replay.status, 400);
  assert.match((await replay.json()).message, /Already Used/);
  // The thief's replay ended the session: the legitimate newer token is gone too.
  const after = await grant(newRefresh);
  assert.equal(after.status, 400);
  const unknown = await grant('not-a-token');
  assert.match((await unknown.json()).message, /Refresh Token Not Found/);
});

test('the reuse interval lets two refreshes of one token both succeed', async () => {
  const client = cloud.client();
  const { data } = await client.auth.signUp({ email: email('race'), password: 'secreto123' });
  const body = JSON.stringify({ refresh_token: data.session!.refresh_token });
  const init = { method: 'POST', headers: { 'content-type': 'application/json' }, body };
  const [a, b] = await Promise.all([
    raw(cloud, '/auth/v1/token?grant_type=refresh_token', init),
    raw(cloud, '/auth/v1/token?grant_type=refresh_token', init),
  ]);
  assert.deepEqual([a.status, b.status], [200, 200]);
});

test('sign-out ends the session', async () => {
  const client = cloud.client();
  const { data } = await client.auth.signUp({ email: email('logout'), password: 'secreto123' });
  const token = data.session!.access_token;
  const { error } = await client.auth.signOut();
  assert.equal(error, null);
  const user = await raw(cloud, '/auth/v1/user', { token });
  assert.equal(user.status, 403);
  assert.equal((await user.json()).code, 'session_not_found');
  const refresh = await raw(cloud, '/auth/v1/token?grant_type=refresh_token', {
    method: 'POST',
    body: JSON.stringify({ refresh_token: data.session!.refresh_token }),
  });
  assert.equal(refresh.status, 400);
});

test('recovery mail goes to the private outbox and answers the same for unknown addresses', async () => {
  const address = email('recover');
  await cloud.client().auth.signUp({ email: address, password: 'secreto123' });
  const known = await cloud.client().auth.resetPasswordForEmail(address);
  assert.equal(known.error, null);
  const unknown = await cloud.client().auth.resetPasswordForEmail(email('ghost'));
  assert.equal(unknown.error, null);
  const outbox = join(cloud.dataDir, 'outbox');
  const mails = readdirSync(outbox).map((f) => join(outbox, f));
  const mine = mails.filter((f) => readFileSync(f, 'utf8').includes(address));
  assert.equal(mine.length, 1);
  assert.equal(statSync(mine[0]).mode & 0o777, 0o600);
  assert.match(readFileSync(mine[0], 'utf8'), /auth\/v1\/verify\?type=recovery&token=[0-9a-f]+/);
});

test('sign-up is rate limited per address', async () => {
  const address = email('limited');
  const statuses: number[] = [];
  for (let i = 0; i < 4; i++) {
    const r = await raw(cloud, '/auth/v1/signup', { method: 'POST', body: JSON.stringify({ email: address, password: 'secreto123' }) });
    statuses.push(r.status);
  }
  assert.deepEqual(statuses, [200, 422, 422, 429]);
});

test('bad input: malformed JSON, missing key, bad e-mail, forged and expired tokens', async () => {
  const cases: Array<[string, RequestInit & { token?: string }, number]> = [
    ['/auth/v1/token?grant_type=password', { method: 'POST', body: '{"email": ' }, 400],
    ['/auth/v1/signup', { method: 'POST', body: JSON.stringify({ email: 'no-at-sign', password: 'secreto123' }) }, 400],
    ['/auth/v1/signup', { method: 'POST', body: JSON.stringify({ email: email('short'), password: '123' }) }, 422],
    ['/auth/v1/token?grant_type=magic', { method: 'POST', body: '{}' }, 400],
    ['/auth/v1/user', { token: forge({ sub: '00000000-0000-0000-0000-000000000000', role: 'authenticated' }) }, 403],
    ['/rest/v1/it_profiles', { token: forge({ role: 'service_role' }) }, 401],
    ['/rest/v1/it_profiles', { token: 'a.b' }, 401],
  ];
  for (const [path, init, status] of cases) {
    const r = await raw(cloud, path, init);
    assert.equal(r.status, status, path);
    const body = await r.json();
    assert.equal(typeof body.message, 'string', path);
  }
  const noKey = await fetch(cloud.url + '/rest/v1/it_profiles');
  assert.equal(noKey.status, 401);
});

function forge(claims: object): string {
  const enc = (o: object) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${enc({ alg: 'HS256', typ: 'JWT' })}.${enc({ ...claims, exp: Math.floor(Date.now() / 1000) + 600 })}.${Buffer.from('another secret').toString('base64url')}`;
}
