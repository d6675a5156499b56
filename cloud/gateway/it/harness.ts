// Starts a throw-away tarsels-cloud with its own cluster in a temporary folder and a free
// port, loads the suite's tables, and stops it afterwards.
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

export async function startCloud(extraArgs: string[] = []): Promise<Cloud> {
  const bin = process.env.TARSELS_CLOUD_BIN ?? join(here, '../../../build/bin/tarsels-cloud');
  const dataDir = mkdtempSync(join(tmpdir(), 'tarsels-it-'));
  const child: ChildProcess = spawn(bin, ['serve', '--ephemeral', '--data-dir', dataDir, '--listen', '127.0.0.1:0', ...extraArgs], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const ready = await new Promise<{ url: string; publishableKey: string }>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`tarsels-cloud exited with ${code} before it was ready`)));
  });
  const conninfo = `host=${join(dataDir, 'postgres')} port=5432 user=postgres dbname=postgres`;
  const psql = (sql: string): string => {
    const r = spawnSync('psql', ['-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1', conninfo], { input: sql, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`psql failed: ${r.stderr}`);
    return r.stdout.trim();
  };
  psql(readFileSync(join(here, 'fixture.sql'), 'utf8'));
  return {
    url: ready.url,
    key: ready.publishableKey,
    dataDir,
    pid: child.pid!,
    psql,
    client: () =>
      createClient(ready.url, ready.publishableKey, {
        auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
        realtime: { transport: WebSocket as never },
      }),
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

// A signed-in client with its own fresh account.
export async function member(cloud: Cloud, name: string): Promise<{ client: SupabaseClient; id: string; email: string; token: string }> {
  const client = cloud.client();
  const address = email(name);
  const { data, error } = await client.auth.signUp({ email: address, password: 'secreto123', options: { data: { artist_name: name } } });
  if (error) throw error;
  return { client, id: data.user!.id, email: address, token: data.session!.access_token };
}

export async function raw(cloud: Cloud, path: string, init: RequestInit & { token?: string } = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  headers.set('apikey', cloud.key);
  if (init.token) headers.set('Authorization', `Bearer ${init.token}`);
  return fetch(cloud.url + path, { ...init, headers });
}
