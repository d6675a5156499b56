import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { startCloud, member, raw, type Cloud } from './harness.ts';

let cloud: Cloud;
before(async () => {
  cloud = await startCloud();
});
after(async () => cloud?.stop());

const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47]), Buffer.alloc(5000, 7)]);

test('profile photo: owner-prefixed upload, signed address, range, expiry and tampering', async () => {
  const m = await member(cloud, 'foto');
  const other = await member(cloud, 'otro');
  const path = `${m.id}/profile-${Date.now()}.png`;
  const bucket = m.client.storage.from('profile-photos');
  const up = await bucket.upload(path, png, { contentType: 'image/png', upsert: false });
  assert.equal(up.error, null);
  assert.equal(up.data!.path, path);

  const elsewhere = await other.client.storage.from('profile-photos').upload(`${m.id}/intruso.png`, png, { contentType: 'image/png' });
  assert.ok(elsewhere.error);
  const again = await bucket.upload(path, png, { contentType: 'image/png' });
  assert.ok(again.error);
  const wrongType = await bucket.upload(`${m.id}/x.txt`, Buffer.from('hola'), { contentType: 'text/plain' });
  assert.ok(wrongType.error);
  const tooBig = await bucket.upload(`${m.id}/big.png`, Buffer.alloc(5 * 1024 * 1024 + 1), { contentType: 'image/png' });
  assert.equal((tooBig.error as any)?.statusCode, '413');
  const traversal = await bucket.upload(`${m.id}/../../jwt-secret`, png, { contentType: 'image/png' });
  assert.ok(traversal.error);

  const signed = await bucket.createSignedUrl(path, 31536000);
  assert.equal(signed.error, null);
  const got = await fetch(signed.data!.signedUrl);
  assert.equal(got.status, 200);
  assert.equal(got.headers.get('content-type'), 'image/png');
  assert.deepEqual(Buffer.from(await got.arrayBuffer()), png);

  const part = await fetch(signed.data!.signedUrl, { headers: { Range: 'bytes=4-9' } });
  assert.equal(part.status, 206);
  assert.equal(part.headers.get('content-range'), `bytes 4-9/${png.length}`);
  assert.deepEqual(Buffer.from(await part.arrayBuffer()), png.subarray(4, 10));
  const beyond = await fetch(signed.data!.signedUrl, { headers: { Range: 'bytes=999999-' } });
  assert.equal(beyond.status, 416);

  const forged = signed.data!.signedUrl.replace(/token=([^.]+)\.([^.]+)\./, 'token=$1.$2x.');
  assert.equal((await fetch(forged)).status, 400);
  const otherPath = signed.data!.signedUrl.replace('.png?', '.jpg?');
  assert.equal((await fetch(otherPath)).status, 400);
  const notMine = await other.client.storage.from('profile-photos').createSignedUrl(path, 60);
  assert.ok(notMine.error);

  const short = await bucket.createSignedUrl(path, 1);
  await new Promise((r) => setTimeout(r, 2100));
  assert.equal((await fetch(short.data!.signedUrl)).status, 400);
});

test('a blob upload (multipart form) keeps its content type', async () => {
  const m = await member(cloud, 'blob');
  const path = `${m.id}/profile-1.webp`;
  const up = await m.client.storage.from('profile-photos').upload(path, new Blob([png], { type: 'image/webp' }));
  assert.equal(up.error, null);
  const signed = await m.client.storage.from('profile-photos').createSignedUrl(path, 60);
  const got = await fetch(signed.data!.signedUrl);
  assert.equal(got.headers.get('content-type'), 'image/webp');
  assert.equal((await got.arrayBuffer()).byteLength, png.length);
});

test('the schema\'s storage policies decide what members reach', async () => {
  const m = await member(cloud, 'politica');
  const other = await member(cloud, 'vecino');
  const path = `${m.id}/perfil.png`;
  assert.equal((await m.client.storage.from('profile-photos').upload(path, png, { contentType: 'image/png' })).error, null);
  const sign = () => other.client.storage.from('profile-photos').createSignedUrl(path, 60);
  assert.ok((await sign()).error);
  // A rule added to the database is followed at once, without the gateway knowing it.
  cloud.psql(`create policy it_photos_shared on storage.objects for select to authenticated using (bucket_id = 'profile-photos')`);
  try {
    assert.equal((await sign()).error, null);
    const removed = await other.client.storage.from('profile-photos').remove([path]);
    assert.deepEqual(removed.data, [], 'reading a photo is not removing it');
  } finally {
    cloud.psql('drop policy it_photos_shared on storage.objects');
  }
  assert.ok((await sign()).error);
  cloud.psql(`alter policy profile_photos_insert_own on storage.objects with check (false)`);
  try {
    const refused = await m.client.storage.from('profile-photos').upload(`${m.id}/otra.png`, png, { contentType: 'image/png' });
    assert.equal((refused.error as any)?.statusCode, '403');
  } finally {
    cloud.psql(`alter policy profile_photos_insert_own on storage.objects
                  with check (bucket_id = 'profile-photos' and (storage.foldername(name))[1] = auth.uid()::text
                              and djt_private.caller_is_active())`);
  }
});

test('published releases download publicly; private photos do not', async () => {
  const archive = join(cloud.dataDir, 'DJ-Tarsels-0.2.34.zip');
  writeFileSync(archive, Buffer.alloc(100000, 3));
  const bin = process.env.TARSELS_CLOUD_BIN ?? join(import.meta.dirname, '../../../build/bin/tarsels-cloud');
  const r = spawnSync(bin, ['admin', 'publish-release', '--data-dir', cloud.dataDir, '--file', archive, '--version', '0.2.34', '--public-url', cloud.url], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const published = JSON.parse(r.stdout);
  assert.ok(published.downloadUrl.startsWith(`${cloud.url}/storage/v1/object/public/app-releases/`));
  const got = await fetch(published.downloadUrl);
  assert.equal(got.status, 200);
  assert.equal((await got.arrayBuffer()).byteLength, 100000);
  const photo = await raw(cloud, '/storage/v1/object/public/profile-photos/x/y.png');
  assert.equal(photo.status, 400);
});

test('a Linux release travels with its signature and its mandatory flag', async () => {
  const archive = join(cloud.dataDir, 'dj-tarsel-0.2.35-linux-x86_64.tar.gz');
  writeFileSync(archive, Buffer.alloc(5000, 9));
  const signature = `${archive}.minisig`;
  writeFileSync(signature, 'untrusted comment: test\nRUQ=\ntrusted comment: t\nAA==\n');
  const bin = process.env.TARSELS_CLOUD_BIN ?? join(import.meta.dirname, '../../../build/bin/tarsels-cloud');
  const publish = (...extra: string[]) => spawnSync(bin, ['admin', 'publish-release', '--data-dir', cloud.dataDir, '--file', archive,
    '--version', '0.2.35', '--platform', 'linux-x86_64', '--public-url', cloud.url, ...extra], { encoding: 'utf8' });
  const r = publish('--signature', signature, '--mandatory', '--notes', 'Corrige la descarga');
  assert.equal(r.status, 0, r.stderr);
  const published = JSON.parse(r.stdout);
  assert.equal(published.mandatory, true);
  const sig = await fetch(`${published.downloadUrl}.minisig`);
  assert.equal(sig.status, 200);
  assert.equal(await sig.text(), readFileSync(signature, 'utf8'));
  const anon = cloud.client();
  const latest = await anon.rpc('get_latest_app_release', { target_platform: 'linux-x86_64' });
  assert.equal(latest.error, null);
  assert.equal(latest.data[0].version, '0.2.35');
  assert.equal(latest.data[0].mandatory, true);
  assert.equal(latest.data[0].download_url, published.downloadUrl);
  assert.equal(latest.data[0].sha256, published.sha256);
});

test('publish-release: the update check (before sign-in) finds the newest release of its platform', async () => {
  const bin = process.env.TARSELS_CLOUD_BIN ?? join(import.meta.dirname, '../../../build/bin/tarsels-cloud');
  const publish = (version: string, ...more: string[]) => {
    const archive = join(cloud.dataDir, `dj-tarsel-${version}.tar.gz`);
    writeFileSync(archive, `release ${version}`);
    return spawnSync(bin, ['admin', 'publish-release', '--data-dir', cloud.dataDir, '--file', archive, '--version', version,
                           '--public-url', cloud.url, ...more], { encoding: 'utf8' });
  };
  const latest = async (platform: string) => {
    const { data, error } = await cloud.client().rpc('get_latest_app_release', { target_platform: platform });
    assert.equal(error, null);
    return data[0];
  };
  assert.equal(publish('0.9.9', '--platform', 'test-check').status, 0);
  const r = publish('0.10.0', '--platform', 'test-check', '--mandatory', '--notes', 'Arreglos.\nMás velocidad.');
  assert.equal(r.status, 0, r.stderr);
  const row = await latest('test-check');
  assert.deepEqual([row.version, row.mandatory, row.notes, row.platform], ['0.10.0', true, 'Arreglos.\nMás velocidad.', 'test-check']);
  assert.equal(row.sha256, JSON.parse(r.stdout).sha256);
  assert.equal(await (await fetch(row.download_url)).text(), 'release 0.10.0');
  assert.equal(await latest('another-platform'), undefined);

  const refused: Array<[string, string[], RegExp]> = [
    ['a version the client cannot compare', ['1.0-beta'], /numbers separated by dots/],
    ['the same version twice', ['0.10.0', '--platform', 'test-check'], /already published/],
    ['a platform with capitals', ['1.0', '--platform', 'Linux'], /--platform expects/],
  ];
  for (const [why, [version, ...more], message] of refused) {
    const bad = publish(version, ...more);
    assert.notEqual(bad.status, 0, why);
    assert.match(bad.stderr, message, why);
  }
  assert.equal((await latest('test-check')).sha256, row.sha256, 'a refused publication changes nothing');
});

test('oversized bodies get 413 in the shape each client reads, not a reset connection', async () => {
  const m = await member(cloud, 'grande');
  const twoMiB = 'x'.repeat(2 << 20);
  const rest = await m.client.from('profiles').insert({ artist_name: twoMiB });
  assert.equal(rest.status, 413);
  assert.equal(rest.error?.code, 'PGRST413');

  const auth = await raw(cloud, '/auth/v1/signup', { method: 'POST', body: JSON.stringify({ email: 'a@b.test', password: twoMiB }) });
  assert.equal(auth.status, 413);
  assert.equal((await auth.json()).error_code, 'request_too_large');

  // A chunked body is counted as it arrives.
  const chunks = new ReadableStream({
    start(c) {
      for (let i = 0; i < 3; i++) c.enqueue(Buffer.alloc(512 * 1024, 0x20));
      c.close();
    },
  });
  const chunked = await raw(cloud, '/rest/v1/profiles', { method: 'POST', body: chunks, token: m.token, duplex: 'half' } as any);
  assert.equal(chunked.status, 413);

  // Beyond what any upload may carry: refused before the body is read.
  const huge = await m.client.storage.from('profile-photos').upload(`${m.id}/huge.png`, Buffer.alloc(70 << 20), { contentType: 'image/png' });
  assert.equal((huge.error as any)?.statusCode, '413');
  assert.match(huge.error!.message, /maximum allowed size/);

  const after = await m.client.from('profiles').select('id').eq('id', m.id);
  assert.equal(after.error, null);
});
