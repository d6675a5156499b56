import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { startCloud, member, publish, launch, clientFor, bin, email, type Cloud, type Member } from './harness.ts';

const here = dirname(fileURLToPath(import.meta.url));
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

// The chart source: a saved embed page, then a page without its data, then nothing at all.
const page = readFileSync(join(here, 'fixtures/spotify-embed-top50-do.html'));
let mode: 'page' | 'broken' = 'page';
const requests: Array<{ url: string; agent: string }> = [];
const source = createServer((req, res) => {
  requests.push({ url: req.url!, agent: req.headers['user-agent'] ?? '' });
  if (mode === 'broken') return void res.writeHead(200, { 'content-type': 'text/html' }).end('<html>mantenimiento</html>');
  if (req.url !== '/embed/playlist/37i9dQZEVXbKAbrMR8uuf7') return void res.writeHead(404).end();
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(page);
});
let base: string;
let cloud: Cloud;
before(async () => {
  await new Promise<void>((r) => source.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(source.address() as any).port}`;
  cloud = await startCloud(['--spotify-embed-base', base]);
});
after(async () => {
  source.close(() => {});
  await cloud?.stop();
});

test('the chart function reads the embed page; a broken or unreachable source gives an empty list', async () => {
  const m = await member(cloud, 'charts');
  const { data, error } = await m.client.functions.invoke('spotify-dominican-chart');
  assert.equal(error, null);
  const entry = (rank: number, id: string, title: string, artist: string) => ({
    genre: 'República Dominicana', rank, title, artist, sourceName: 'Spotify Top 50 DO',
    sourceUrl: `${base}/track/${id}`, sourceItemId: id, imageUrl: 'https://image-cdn.example/ab67706f00000002.jpg', publishedAt: null,
  });
  // As the core's chart source reads it: an item without a title keeps its position but is
  // left out; an item that is not a track keeps its whole uri as its id.
  assert.deepEqual(data.entries, [
    entry(1, '5Dk9XcGCEpLLGGrt0JcUCB', 'La Chapa Que Vibra', 'El Alfa, Chencho Corleone'),
    entry(2, '1kPm2qMJw0dJrpxCE2bwX1', 'Niña Bonita', 'Romeo Santos'),
    entry(3, 'spotify:episode:0aBcD', 'Un episodio', 'Podcast'),
    entry(5, '3qWeRtY', 'Merengue <"Clásico"> & Cía', 'Los Hermanos Rosario'),
  ]);
  assert.match(requests[0].agent, /^DJTarsel\//);

  const anon = await cloud.client().functions.invoke('spotify-dominican-chart');
  assert.equal((anon.error as any)?.context?.status, 401);

  mode = 'broken';
  assert.deepEqual((await m.client.functions.invoke('spotify-dominican-chart')).data, { entries: [] });
  await new Promise((r) => source.close(r));
  const unreachable = await m.client.functions.invoke('spotify-dominican-chart');
  assert.deepEqual([unreachable.error, unreachable.data], [null, { entries: [] }]);
});

test('admin create-owner: password from stdin, the owner signs in, protected, active for good', async () => {
  const admin = (args: string[], input: string) =>
    spawnSync(bin, ['admin', 'create-owner', '--data-dir', cloud.dataDir, ...args], { input, encoding: 'utf8' });
  const address = email('dueno');
  const made = admin(['--email', address, '--artist-name', 'DJ Dueño'], 'clave-dueno\nignorada\n');
  assert.equal(made.status, 0, made.stderr);
  const { id } = JSON.parse(made.stdout);
  assert.doesNotMatch(made.stdout, /password/);

  const client = cloud.client();
  assert.equal((await client.auth.signInWithPassword({ email: address, password: 'clave-dueno' })).error, null);
  const profile = await client.rpc('get_my_profile');
  assert.equal(profile.error, null);
  const row = profile.data[0];
  assert.deepEqual(
    [row.role, row.status, row.artist_name, new Date(row.subscription_expires_at).toISOString()],
    ['owner', 'active', 'DJ Dueño', '2099-12-31T23:59:59.000Z'],
  );
  assert.throws(() => cloud.psql(`update public.profiles set status = 'suspended' where id = '${id}'`), /La cuenta protegida no se puede modificar/);

  const refused: Array<[string[], string, RegExp]> = [
    [['--email', address], 'otra-clave\n', /already has an account/],
    [['--email', email('segundo')], 'otra-clave\n', /already the owner/],
    [['--email', email('corta')], 'corta\n', /at least 8 characters/],
    [['--email', 'sin-arroba'], 'otra-clave\n', /needs --email/],
  ];
  for (const [args, input, message] of refused) {
    const r = admin(args, input);
    assert.notEqual(r.status, 0, args.join(' '));
    assert.match(r.stderr, message, args.join(' '));
  }
  // A refused owner leaves no account behind.
  assert.equal(cloud.psql(`select count(*) from auth.users where email like 'segundo-%'`), '0');
});

// Runs after the owner exists (the test above).
test('admin activate: the approval of the owner from the command line, with its period and audit row', async () => {
  const activate = (...args: string[]) => spawnSync(bin, ['admin', 'activate', '--data-dir', cloud.dataDir, ...args], { encoding: 'utf8' });
  const waiting = await member(cloud, 'espera', true);
  const r = activate('--email', waiting.email.toUpperCase(), '--days', '45');
  assert.equal(r.status, 0, r.stderr);
  const shown = JSON.parse(r.stdout);
  assert.deepEqual([shown.id, shown.status], [waiting.id, 'active']);
  const days = (Date.parse(shown.subscriptionExpiresAt) - Date.now()) / 86400e3;
  assert.ok(days > 44.9 && days <= 45, String(days));
  assert.equal(cloud.psql(`select count(*) from public.admin_audit_log where action = 'review_profile' and target_id = '${waiting.id}'`), '1');
  // The member, signed in all along, is now inside: the directory opens to them.
  const dir = await waiting.client.from('profiles').select('id').eq('status', 'active');
  assert.ok(dir.data!.length >= 2);

  const refused: Array<[string[], number, RegExp]> = [
    [['--email', email('nadie')], 1, /no account with the address/],
    [['--email', waiting.email, '--days', '0'], 2, /--days from 1 to 3660/],
    [['--email', waiting.email, '--days', 'x'], 2, /--days from 1 to 3660/],
    [['--days', '5'], 2, /needs --email/],
  ];
  for (const [args, status, message] of refused) {
    const bad = activate(...args);
    assert.equal(bad.status, status, args.join(' '));
    assert.match(bad.stderr, message, args.join(' '));
  }
});

test('serve --database-url: two gateways on one database share sessions and realtime notices', async () => {
  const pgCluster = join(here, '../../scripts/pg-cluster');
  const dir = mkdtempSync(join(tmpdir(), 'tarsels-pg-'));
  const work = mkdtempSync(join(tmpdir(), 'tarsels-gw-'));
  const run = (...args: string[]) => {
    const r = spawnSync(pgCluster, args, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`pg-cluster ${args[0]}: ${r.stderr}`);
    return r.stdout.trim();
  };
  const gateways: Array<Awaited<ReturnType<typeof launch>>> = [];
  try {
    run('create', dir, '5432', '--fast');
    run('start', dir);
    run('apply', dir);
    const psql = (sql: string) => run('psql', dir, '-t', '-A', '-c', sql);
    // The gateways log in as the API's login role, never as the superuser.
    const url = `host=${dir} port=5432 dbname=postgres user=authenticator`;
    const secret = join(work, 'jwt-secret');
    writeFileSync(secret, randomBytes(32).toString('hex') + '\n', { mode: 0o600 });
    for (const name of ['uno', 'dos'])
      gateways.push(await launch(['--database-url', url, '--data-dir', join(work, name), '--listen', '127.0.0.1:0', '--jwt-secret-file', secret]));
    const [one, two] = gateways.map((g) => ({ url: g.url, key: g.publishableKey }));

    const signUp = async (name: string): Promise<Member> => {
      const client = clientFor(one.url, one.key);
      const address = email(name);
      const { data, error } = await client.auth.signUp({ email: address, password: 'secreto123', options: { data: { artist_name: name } } });
      assert.equal(error, null);
      psql(`update public.profiles set status = 'active', subscription_expires_at = now() + interval '1 day' where id = '${data.user!.id}'`);
      return { client, id: data.user!.id, email: address, token: data.session!.access_token };
    };
    const owner = await signUp('sender');
    const requester = await signUp('receiver');
    const { tracks } = await publish(owner, 'Dembow', [{ path: 'Uno.mp3' }]);

    // A session made on one gateway works on the other.
    const ownerOnTwo = clientFor(two.url, two.key);
    const session = (await owner.client.auth.getSession()).data.session!;
    assert.equal((await ownerOnTwo.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token })).error, null);
    assert.equal((await ownerOnTwo.auth.getUser()).data.user?.id, owner.id);

    // A change made through one reaches a subscriber of the other.
    ownerOnTwo.realtime.setAuth(session.access_token);
    const seen: any[] = [];
    await new Promise<void>((resolve, reject) => {
      ownerOnTwo
        .channel('requests')
        .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'transfers', filter: `sender_id=eq.${owner.id}` }, (p) => seen.push(p))
        .subscribe((status, err) => (status === 'SUBSCRIBED' ? resolve() : status !== 'CLOSED' && reject(err ?? new Error(status))));
    });
    const req = await requester.client.rpc('enqueue_transfer', { p_track_id: tracks['Uno.mp3'], p_sender_id: owner.id });
    assert.equal(req.error, null);
    // How soon is the benchmarks' business; the deadline only ends a hang.
    for (const started = Date.now(); seen.length === 0 && Date.now() - started < 15_000; ) await wait(20);
    assert.equal(seen.length, 1);
    assert.equal(seen[0].new.id, req.data.id);
    await ownerOnTwo.removeAllChannels();

    // Signing out on one ends the session on both.
    await requester.client.auth.signOut();
    const onTwo = await fetch(`${two.url}/auth/v1/user`, { headers: { apikey: two.key, Authorization: `Bearer ${requester.token}` } });
    assert.equal(onTwo.status, 403);
  } finally {
    for (const g of gateways) {
      const exited = new Promise((r) => g.child.once('exit', r));
      g.child.kill('SIGTERM');
      await exited;
    }
    spawnSync(pgCluster, ['destroy', dir]);
    rmSync(work, { recursive: true, force: true });
    rmSync(dir, { recursive: true, force: true });
  }
});
