// Recovery mail through an SMTP server named in the cloud's settings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bin, clientFor, email, launch } from './harness.ts';
import { startSmtpServer, type SmtpServer } from './smtp-server.ts';

const password = 'smtp-s3cr3t-Xq9';
let smtp: SmtpServer;
let dataDir: string;
let cloud: Awaited<ReturnType<typeof launch>>;

before(async () => {
  smtp = await startSmtpServer();
  dataDir = mkdtempSync(join(tmpdir(), 'tarsels-mail-'));
  cloud = await launch(
    ['--ephemeral', '--data-dir', dataDir, '--listen', '127.0.0.1:0', '--smtp-url', `smtp://127.0.0.1:${smtp.port}`,
     '--smtp-user', 'cloud@test.local', '--smtp-from', 'no-reply@test.local'],
    { ...process.env, TARSELS_SMTP_PASSWORD: password },
    { captureStderr: true },
  );
});

after(async () => {
  if (cloud) {
    const exited = new Promise((r) => cloud.child.once('exit', r));
    cloud.child.kill('SIGTERM');
    await exited;
  }
  await smtp?.close();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

const outbox = () => (existsSync(join(dataDir, 'outbox')) ? readdirSync(join(dataDir, 'outbox')) : []);

async function until<T>(what: () => T | undefined, ms = 10000): Promise<T> {
  for (const start = Date.now(); Date.now() - start < ms; await new Promise((r) => setTimeout(r, 50))) {
    const got = what();
    if (got !== undefined) return got;
  }
  throw new Error('timed out');
}

test('the recovery mail reaches the SMTP server, logged in, and its link opens a session', async () => {
  const client = clientFor(cloud.url, cloud.publishableKey);
  const address = email('correo');
  assert.equal((await client.auth.signUp({ email: address, password: 'secreto123' })).error, null);
  assert.equal((await client.auth.resetPasswordForEmail(address)).error, null);
  const mail = await until(() => smtp.mails.find((m) => m.to.includes(`<${address}>`)));
  assert.deepEqual(mail.login, { user: 'cloud@test.local', password });
  assert.equal(mail.from, '<no-reply@test.local>');
  assert.match(mail.data, /^Subject: =\?UTF-8\?B\?/m);
  const token = mail.data.match(/type=recovery&token=([0-9a-f]+)/)![1];
  const verified = await fetch(`${cloud.url}/auth/v1/verify`, {
    method: 'POST',
    headers: { apikey: cloud.publishableKey, 'content-type': 'application/json' },
    body: JSON.stringify({ type: 'recovery', token_hash: token }),
  });
  assert.equal(verified.status, 200);
  assert.deepEqual(outbox(), [], 'with a server, nothing goes to the outbox');
});

test('a mail the server refuses is kept in the outbox; the password never reaches the log', async () => {
  smtp.refuseLogins = true;
  try {
    const client = clientFor(cloud.url, cloud.publishableKey);
    const address = email('rechazo');
    await client.auth.signUp({ email: address, password: 'secreto123' });
    assert.equal((await client.auth.resetPasswordForEmail(address)).error, null, 'the member sees the same answer');
    await until(() => (outbox().length === 1 ? true : undefined));
    await until(() => (cloud.stderr().includes('recovery mail not sent') ? true : undefined));
    assert.match(cloud.stderr(), /SMTP 127\.0\.0\.1:\d+: .*kept in the outbox/);
  } finally {
    smtp.refuseLogins = false;
  }
  assert.ok(!cloud.stderr().includes(password));
});

test('unusable mail settings stop the start with a clear message', () => {
  const cases: Array<[string, string[], Record<string, string>, RegExp]> = [
    ['another scheme', ['--smtp-url', 'http://127.0.0.1:25'], {}, /--smtp-url expects smtp:\/\/HOST/],
    ['credentials in the address', ['--smtp-url', 'smtp://u:p@127.0.0.1'], {}, /--smtp-url expects/],
    ['a user without a password', ['--smtp-url', 'smtp://127.0.0.1', '--smtp-user', 'u'], {}, /needs a password/],
    ['a password on the command line', ['--smtp-url', 'smtp://127.0.0.1', '--smtp-password', password], {}, /visible to every user/],
    ['a sender that is no address', ['--smtp-url', 'smtp://127.0.0.1', '--smtp-from', 'Nadie <x@y>'], {}, /plain e-mail address/],
  ];
  for (const [why, args, env, message] of cases) {
    const dir = mkdtempSync(join(tmpdir(), 'tarsels-mail-bad-'));
    const r = spawnSync(bin, ['serve', '--data-dir', dir, '--listen', '127.0.0.1:0', ...args], {
      env: { ...process.env, ...env }, encoding: 'utf8', timeout: 20000,
    });
    rmSync(dir, { recursive: true, force: true });
    assert.equal(r.status, 2, why);
    assert.match(r.stderr, message, why);
    assert.ok(!r.stderr.includes(password), why);
  }
});
