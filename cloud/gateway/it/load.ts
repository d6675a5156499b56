// Load on loopback: N clients signing in, reading a search page and their transfers for
// LOAD_SECONDS, while N realtime subscribers stay connected. Prints figures; asserts nothing.
//   LOAD_CLIENTS=200 LOAD_SECONDS=60 npm run load
import { readFileSync } from 'node:fs';
import { startCloud, email, type Cloud } from './harness.ts';
import type { SupabaseClient } from '@supabase/supabase-js';

const clients = Number(process.env.LOAD_CLIENTS ?? 200);
const seconds = Number(process.env.LOAD_SECONDS ?? 60);

type Kind = 'signin' | 'search' | 'transfers';
const lat: Record<Kind, number[]> = { signin: [], search: [], transfers: [] };
let errors = 0;
const errorSamples = new Set<string>();

async function timed<T>(kind: Kind, f: () => PromiseLike<{ error: unknown }>) {
  const t0 = performance.now();
  const r = await f();
  lat[kind].push(performance.now() - t0);
  if (r.error) {
    errors += 1;
    if (errorSamples.size < 5) errorSamples.add(JSON.stringify(r.error));
  }
}

function pct(xs: number[], p: number) {
  if (!xs.length) return 0;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

function rss(pid: string) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const get = (k: string) => Number(status.match(new RegExp(`${k}:\\s+(\\d+)`))?.[1] ?? 0) / 1024;
  return { rss: get('VmRSS'), peak: get('VmHWM') };
}

async function main() {
  const cloud: Cloud = await startCloud(['--signin-limit', '100000', '--signup-limit', '100000']);
  try {
    const pid = String(cloud.pid);
    const members: Array<{ client: SupabaseClient; id: string; email: string }> = [];
    const t0 = performance.now();
    for (let i = 0; i < clients; i += 10) {
      const batch = await Promise.all(
        Array.from({ length: Math.min(10, clients - i) }, async () => {
          const client = cloud.client();
          const address = email('load');
          const { data, error } = await client.auth.signUp({ email: address, password: 'secreto123', options: { data: { artist_name: 'load' } } });
          if (error) throw error;
          return { client, id: data.user!.id, email: address };
        }),
      );
      members.push(...batch);
    }
    console.log(`accounts: ${clients} signed up in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
    // A catalogue to search: 20 folders of 250 tracks.
    cloud.psql(`
      insert into public.it_folders (owner_id, name)
        select id, 'Carpeta ' || row_number() over () from public.it_profiles order by id limit 20;
      insert into public.it_tracks (owner_id, folder_id, title, genre, bpm)
        select f.owner_id, f.id, 'Tema ' || g || ' ' || md5(g::text || f.id::text), (array['Merengue','Salsa','Bachata','House'])[1 + g % 4], 90 + g % 60
        from public.it_folders f, generate_series(1, 250) g;
      insert into public.it_transfers (requester_id, owner_id)
        select a.id, b.id from public.it_profiles a, public.it_profiles b where a.id <> b.id and random() < 0.02;
      analyze;`);

    // Realtime subscribers, one socket each.
    const subs = members.map((m) => cloud.client());
    await Promise.all(
      subs.map(
        (c, i) =>
          new Promise<void>((resolve) => {
            c.channel(`load-${i}`)
              .on('postgres_changes', { event: '*', schema: 'public', table: 'it_transfers', filter: `owner_id=eq.${members[i].id}` }, () => {})
              .subscribe((s) => s === 'SUBSCRIBED' && resolve());
          }),
      ),
    );
    console.log(`realtime: ${subs.length} subscribers joined`);
    const idle = rss(pid);

    const end = Date.now() + seconds * 1000;
    let requests = 0;
    await Promise.all(
      members.map(async (m, i) => {
        let n = 0;
        while (Date.now() < end) {
          if (n % 20 === 0) {
            await timed('signin', () => m.client.auth.signInWithPassword({ email: m.email, password: 'secreto123' }));
          }
          await timed('search', () =>
            m.client
              .from('it_tracks')
              .select('id, title, genre, bpm, folder_id, it_folders(name)', { count: 'exact' })
              .ilike('title', `%${(i + n) % 10}${n % 7}%`)
              .order('title')
              .range(0, 49),
          );
          await timed('transfers', () =>
            m.client.from('it_transfers').select('*').or(`requester_id.eq.${m.id},owner_id.eq.${m.id}`).order('id').limit(50),
          );
          requests += n % 20 === 0 ? 3 : 2;
          n += 1;
        }
      }),
    );
    const busy = rss(pid);
    const total = lat.signin.length + lat.search.length + lat.transfers.length;
    console.log(`load: ${clients} clients for ${seconds} s: ${total} requests, ${(total / seconds).toFixed(0)} requests/s, ${errors} errors`);
    for (const k of ['search', 'transfers', 'signin'] as Kind[]) {
      const xs = lat[k];
      console.log(`  ${k.padEnd(9)} n=${String(xs.length).padStart(6)}  p50 ${pct(xs, 50).toFixed(1)} ms  p95 ${pct(xs, 95).toFixed(1)} ms  p99 ${pct(xs, 99).toFixed(1)} ms`);
    }
    console.log(`gateway memory: ${idle.rss.toFixed(0)} MiB with ${subs.length} idle subscribers, ${busy.rss.toFixed(0)} MiB after load, peak ${busy.peak.toFixed(0)} MiB`);
    if (errorSamples.size) console.log('error samples:', [...errorSamples]);
    for (const c of subs) await c.removeAllChannels();
  } finally {
    await cloud.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
