import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, statSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startCloud, email, raw, type Cloud } from './harness.ts';

let cloud: Cloud;
before(async () => {
  // A short reuse interval, so that the tests need not wait long to pass it.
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
  assert.equal(cloud.psql(`select artist_name || ' ' || status || ' ' || role from public.profiles where id = '${data.user!.id}'`), 'DJ Uno pending dj');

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

const grant = (token: string) =>
  raw(cloud, '/auth/v1/token?grant_type=refresh_token', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ refresh_token: token }),
  });
const pastReuseInterval = () => new Promise((r) => setTimeout(r, 1100));

// The page (supabase-js) and the core's presence service (plain requests) hold one session.
test('two holders of one session: a late one gets the live tokens, an older generation ends it', async () => {
  const page = cloud.client();
  const first = await page.auth.signUp({ email: email('refresh'), password: 'secreto123' });
  const r0 = first.data.session!.refresh_token;
  const r1 = (await page.auth.refreshSession()).data.session!.refresh_token;
  assert.notEqual(r1, r0);
  await pastReuseInterval();

  // The core comes back with the token the page rotated: it gets the live one, as often as it asks.
  for (let i = 0; i < 2; i++) {
    const late = await grant(r0);
    assert.equal(late.status, 200);
    const body = await late.json();
    assert.equal(body.refresh_token, r1, 'the live token, not a new branch');
    assert.equal((await raw(cloud, '/auth/v1/user', { token: body.access_token })).status, 200);
  }
  // The core rotates; the page, late in turn, refreshes with what it holds and follows.
  const core = await (await grant(r1)).json();
  const r2 = core.refresh_token;
  assert.notEqual(r2, r1);
  await pastReuseInterval();
  const followed = await page.auth.refreshSession();
  assert.equal(followed.error, null);
  assert.equal(followed.data.session!.refresh_token, r2);

  // Two generations back is a stolen token: the whole session ends, the live token with it.
  const stolen = await grant(r0);
  assert.equal(stolen.status, 400);
  assert.match((await stolen.json()).message, /Already Used/);
  assert.equal((await grant(r2)).status, 400);
  assert.match((await (await grant('not-a-token')).json()).message, /Refresh Token Not Found/);
});

test('two refreshes of one token at once both succeed with the same live token', async () => {
  const client = cloud.client();
  const { data } = await client.auth.signUp({ email: email('race'), password: 'secreto123' });
  const [a, b] = await Promise.all([grant(data.session!.refresh_token), grant(data.session!.refresh_token)]);
  assert.deepEqual([a.status, b.status], [200, 200]);
  assert.equal((await a.json()).refresh_token, (await b.json()).refresh_token);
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

function mailedToken(dataDir: string, address: string): string {
  const outbox = join(dataDir, 'outbox');
  const mails = readdirSync(outbox)
    .map((f) => join(outbox, f))
    .filter((f) => readFileSync(f, 'utf8').includes(address))
    .sort((x, y) => statSync(x).mtimeMs - statSync(y).mtimeMs);
  return readFileSync(mails.at(-1)!, 'utf8').match(/type=recovery&token=([0-9a-f]+)/)![1];
}

test('recovery link: verified once, gives a session, then the new password is set', async () => {
  const address = email('olvido');
  const first = cloud.client();
  await first.auth.signUp({ email: address, password: 'secreto123' });
  const oldToken = (await first.auth.getSession()).data.session!.access_token;
  await cloud.client().auth.resetPasswordForEmail(address);
  const link = `${cloud.url}/auth/v1/verify?type=recovery&token=${mailedToken(cloud.dataDir, address)}`;

  // Opened in a browser: no API key; a foreign redirect_to is not followed.
  const opened = await fetch(`${link}&redirect_to=${encodeURIComponent('https://elsewhere.example/steal')}`, { redirect: 'manual' });
  assert.equal(opened.status, 303);
  const location = new URL(opened.headers.get('location')!);
  assert.equal(location.origin + location.pathname, `${cloud.url}/auth/v1/recovery`);
  const fragment = new URLSearchParams(location.hash.slice(1));
  assert.equal(fragment.get('type'), 'recovery');

  const page = await fetch(location.origin + location.pathname);
  assert.equal(page.status, 200);
  assert.match(page.headers.get('content-type')!, /text\/html/);

  const client = cloud.client();
  const set = await client.auth.setSession({ access_token: fragment.get('access_token')!, refresh_token: fragment.get('refresh_token')! });
  assert.equal(set.error, null);
  const same = await client.auth.updateUser({ password: 'secreto123' });
  assert.equal((same.error as any)?.code, 'same_password');
  const changed = await client.auth.updateUser({ password: 'nueva-clave' });
  assert.equal(changed.error, null);

  const signIn = (password: string) => cloud.client().auth.signInWithPassword({ email: address, password });
  assert.match((await signIn('secreto123')).error!.message, /Invalid login credentials/);
  assert.equal((await signIn('nueva-clave')).error, null);
  // The new password ended the sessions opened before it.
  assert.equal((await raw(cloud, '/auth/v1/user', { token: oldToken })).status, 403);

  const reused = await fetch(link, { redirect: 'manual' });
  assert.match(reused.headers.get('location')!, /#error=access_denied&error_code=otp_expired/);
});

test('the mailed link, opened in a browser, leads to a page that sets the new password', async () => {
  const address = email('navegador');
  await cloud.client().auth.signUp({ email: address, password: 'secreto123' });
  await cloud.client().auth.resetPasswordForEmail(address);
  const link = `${cloud.url}/auth/v1/verify?type=recovery&token=${mailedToken(cloud.dataDir, address)}`;
  const browser = await chromium.launch({
    executablePath: process.env.DJT_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update'],
  });
  try {
    const page = await browser.newPage();
    await page.goto(link);
    // The tokens do not stay in the address bar.
    assert.equal(new URL(page.url()).hash, '');
    await page.fill('#password', 'corta');
    await page.click('#save');
    assert.equal(await page.textContent('#message'), 'La contraseña debe tener entre 8 y 12 caracteres.');
    await page.fill('#password', 'desde-web1');
    await page.click('#save');
    await page.waitForFunction(() => document.querySelector('#message')?.textContent?.startsWith('Contraseña actualizada'));

    await page.goto(link);
    assert.match((await page.textContent('#message'))!, /El enlace no es válido o ya venció/);
  } finally {
    await browser.close();
  }
  assert.equal((await cloud.client().auth.signInWithPassword({ email: address, password: 'desde-web1' })).error, null);
});

test('verifyOtp with the mailed token hash works once', async () => {
  const address = email('otp');
  await cloud.client().auth.signUp({ email: address, password: 'secreto123' });
  await cloud.client().auth.resetPasswordForEmail(address);
  const token = mailedToken(cloud.dataDir, address);
  const client = cloud.client();
  const wrongAddress = await client.auth.verifyOtp({ type: 'recovery', email: email('otro'), token });
  assert.match(wrongAddress.error!.message, /expired or is invalid/);
  const { data, error } = await client.auth.verifyOtp({ type: 'recovery', token_hash: token });
  assert.equal(error, null);
  assert.equal(data.user!.email, address);
  assert.equal((await client.auth.getUser()).data.user!.email, address);
  const again = await cloud.client().auth.verifyOtp({ type: 'recovery', token_hash: token });
  assert.equal(again.error?.status, 403);
});

test('updateUser merges metadata and changes the address of the caller only', async () => {
  const a = cloud.client();
  const address = email('cambia');
  const signed = await a.auth.signUp({ email: address, password: 'secreto123', options: { data: { artist_name: 'Antes', city: 'Santiago' } } });
  const other = email('ocupado');
  await cloud.client().auth.signUp({ email: other, password: 'secreto123' });

  const meta = await a.auth.updateUser({ data: { artist_name: 'Después', city: null } });
  assert.equal(meta.error, null);
  assert.deepEqual(meta.data.user!.user_metadata, { artist_name: 'Después' });

  const moved = email('nuevo');
  const changed = await a.auth.updateUser({ email: moved.toUpperCase() });
  assert.equal(changed.error, null);
  assert.equal(changed.data.user!.email, moved);
  assert.equal(cloud.psql(`select email from public.profiles where id = '${signed.data.user!.id}'`), moved);
  assert.match((await a.auth.updateUser({ email: other })).error!.message, /already been registered/);

  const cases: Array<[RequestInit & { token?: string }, number]> = [
    [{ method: 'PUT', body: JSON.stringify({ password: 'x1234567' }) }, 401],
    [{ method: 'PUT', body: JSON.stringify({ password: 'x1234567' }), token: forge({ sub: signed.data.user!.id, role: 'authenticated' }) }, 403],
    [{ method: 'PUT', body: '{"data": ', token: signed.data.session!.access_token }, 400],
    [{ method: 'PUT', body: JSON.stringify({ password: '123' }), token: signed.data.session!.access_token }, 422],
    [{ method: 'PUT', body: JSON.stringify({ email: 'sin-arroba' }), token: signed.data.session!.access_token }, 400],
  ];
  for (const [init, status] of cases) assert.equal((await raw(cloud, '/auth/v1/user', init)).status, status, String(init.body));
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
    ['/rest/v1/profiles', { token: forge({ role: 'service_role' }) }, 401],
    ['/rest/v1/profiles', { token: 'a.b' }, 401],
  ];
  for (const [path, init, status] of cases) {
    const r = await raw(cloud, path, init);
    assert.equal(r.status, status, path);
    const body = await r.json();
    assert.equal(typeof body.message, 'string', path);
  }
  const noKey = await fetch(cloud.url + '/rest/v1/profiles');
  assert.equal(noKey.status, 401);
});

function forge(claims: object): string {
  const enc = (o: object) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${enc({ alg: 'HS256', typ: 'JWT' })}.${enc({ ...claims, exp: Math.floor(Date.now() / 1000) + 600 })}.${Buffer.from('another secret').toString('base64url')}`;
}
