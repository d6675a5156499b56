// Starts a throw-away tarsels-cloud with its own cluster in a temporary folder and a free
// port, and stops it afterwards. The suite works on the community's own schema.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import WebSocket from 'ws';

const here = dirname(fileURLToPath(import.meta.url));

export interface Cloud {
  url: string;
  key: string;
  dataDir: string;
  pid: number;
  psql(sql: string): string;
  client(): SupabaseClient;
  stop(): Promise<void>;
}

export const bin = process.env.TARSELS_CLOUD_BIN ?? join(here, '../../../build/bin/tarsels-cloud');

// Starts `tarsels-cloud serve` and waits for its ready line. With `captureStderr` the server's
// messages are kept (read them with `stderr()`) instead of shown.
export async function launch(args: string[], env: NodeJS.ProcessEnv = process.env, { captureStderr = false, program = bin } = {}):
    Promise<{ child: ChildProcess; url: string; publishableKey: string; stderr: () => string }> {
  const child: ChildProcess = spawn(program, ['serve', ...args], { stdio: ['ignore', 'pipe', captureStderr ? 'pipe' : 'inherit'], env });
  let errors = '';
  child.stderr?.on('data', (d) => (errors += String(d)));
  const ready = await new Promise<{ url: string; publishableKey: string }>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`tarsels-cloud exited with ${code} before it was ready`)));
  });
  return { child, ...ready, stderr: () => errors };
}

export function clientFor(url: string, key: string): SupabaseClient {
  return createClient(url, key, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket as never },
  });
}

export async function startCloud(extraArgs: string[] = []): Promise<Cloud> {
  const dataDir = mkdtempSync(join(tmpdir(), 'tarsels-it-'));
  const { child, ...ready } = await launch(['--ephemeral', '--data-dir', dataDir, '--listen', '127.0.0.1:0', ...extraArgs]);
  const conninfo = `host=${join(dataDir, 'postgres')} port=5432 user=postgres dbname=postgres`;
  const psql = (sql: string): string => {
    const r = spawnSync('psql', ['-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1', conninfo], { input: sql, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`psql failed: ${r.stderr}`);
    return r.stdout.trim();
  };
  psql(readFileSync(join(here, 'fixture.sql'), 'utf8'));
  if (process.env.TARSELS_IT_LOAD_TABLES === '1') psql(readFileSync(join(here, 'load-fixture.sql'), 'utf8'));
  return {
    url: ready.url,
    key: ready.publishableKey,
    dataDir,
    pid: child.pid!,
    psql,
    client: () => clientFor(ready.url, ready.publishableKey),
    stop: async () => {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await exited;
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

let counter = 0;
export function email(tag: string): string {
  counter += 1;
  return `${tag}-${process.pid}-${counter}@example.test`;
}

export type Member = { client: SupabaseClient; id: string; email: string; token: string };

// A signed-in client with its own fresh account, made active by an administrator unless
// `pending` (new accounts wait for one).
const usedNames = new Set<string>();

export async function member(cloud: Cloud, name: string, pending = false): Promise<Member> {
  const client = cloud.client();
  const address = email(name);
  // DJ names are unique in the community: a name asked for twice gets a number.
  if (usedNames.has(name.toLowerCase())) name = `${name} ${counter}`;
  usedNames.add(name.toLowerCase());
  const { data, error } = await client.auth.signUp({ email: address, password: 'secreto123', options: { data: { artist_name: name } } });
  if (error) throw error;
  if (!pending) activate(cloud, data.user!.id);
  return { client, id: data.user!.id, email: address, token: data.session!.access_token };
}

export function activate(cloud: Cloud, id: string): void {
  cloud.psql(`update public.profiles set status = 'active', subscription_expires_at = now() + interval '30 days' where id = '${id}'`);
}

// An authorised music folder and its published files, through the calls the client makes.
export async function publish(m: Member, folder: string, files: Array<{ path: string; genre?: string; bytes?: number }>): Promise<{ folderId: string; tracks: Record<string, string> }> {
  const f = await m.client
    .from('music_folders')
    .upsert({ owner_id: m.id, local_path: `/música/${folder}`, display_name: folder, authorization_confirmed_at: new Date().toISOString() }, { onConflict: 'owner_id,local_path' })
    .select()
    .single();
  if (f.error) throw new Error(f.error.message);
  const items = files.map((x) => ({ folder_id: f.data.id, source_relative_path: x.path, genre: x.genre ?? null, bytes: x.bytes ?? 1000, audio_format: 'mp3' }));
  const r = await m.client.rpc('publish_inventory_batch', { items, p_revision: 1 });
  if (r.error) throw new Error(r.error.message);
  return { folderId: f.data.id, tracks: Object.fromEntries(r.data.map((t: any) => [t.source_relative_path, t.id])) };
}

export async function raw(cloud: Cloud, path: string, init: RequestInit & { token?: string } = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  headers.set('apikey', cloud.key);
  if (init.token) headers.set('Authorization', `Bearer ${init.token}`);
  return fetch(cloud.url + path, { ...init, headers });
}
