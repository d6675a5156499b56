// Load on loopback over the community's real tables: N members sign in now and then, run
// the catalogue search as the interface sends it, and read their transfers with the tracks
// embedded, while N realtime subscribers stay joined. Prints figures; fails only when a
// request fails (sign-ins refused as busy are counted apart).
//
// Phases against the same cloud:
//   saturation  closed loop, no think time: the throughput ceiling (latency = clients / rate);
//               a sign-in every LOAD_SIGNIN_EVERY (20) rounds
//   paced       each member starts one round (search + transfers read) every LOAD_PACE_MS
//               (5000; a list such as 1000,5000 runs one phase per period) and signs in every
//               LOAD_PACED_SIGNIN_SECONDS (300), whatever the pace, or every
//               LOAD_PACED_SIGNIN_EVERY rounds when that is set: busy members, not a flood. A
//               session lasts an hour and is refreshed without the password, so a member who
//               searches more often does not type the password more often. The interface itself
//               reloads transfers every 30 s and on notices, and searches on submit.
//
// LOAD_PROFILE=1 also prints, per phase, where the database's time went: procedure calls and
// their own time (track_functions), statements per table (scans, rows) and transactions.
//
//   LOAD_CLIENTS=200 LOAD_SECONDS=60 LOAD_TRACKS=100000 LOAD_PHASES=saturation,paced npm run load
import { readdirSync, readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { startCloud, type Cloud } from './harness.ts';
import type { SupabaseClient } from '@supabase/supabase-js';

const clients = Number(process.env.LOAD_CLIENTS ?? 200);
const seconds = Number(process.env.LOAD_SECONDS ?? 60);
const trackCount = Number(process.env.LOAD_TRACKS ?? 100000);
// One paced phase per period given (ms between the starts of a member's rounds).
const paces = (process.env.LOAD_PACE_MS ?? '5000').split(',').map(Number);
const phases = (process.env.LOAD_PHASES ?? 'saturation,paced').split(',').map((s) => s.trim()).filter(Boolean);
// Sign-ins per member: every this many rounds, spread so members do not all sign in at once.
const saturationSigninEvery = Number(process.env.LOAD_SIGNIN_EVERY ?? 20);
const pacedSigninSeconds = Number(process.env.LOAD_PACED_SIGNIN_SECONDS ?? 300);
function signinEvery(name: string, paceMs: number): number {
  if (name !== 'paced') return saturationSigninEvery;
  if (process.env.LOAD_PACED_SIGNIN_EVERY) return Number(process.env.LOAD_PACED_SIGNIN_EVERY);
  return Math.max(1, Math.round((pacedSigninSeconds * 1000) / paceMs));
}
const password = 'secreto123';

// The interface's genre and version lists; the catalogue is built from them so filters hit.
const genres = ['Merengue', 'Salsa', 'Bachata', 'Música Típica', 'Dembow', 'Guaracha', 'House', 'Reggaetón', 'Latin House', 'Afro House', 'Tech House'];
const versions = ['Intro', 'Extended', 'Short Edit', 'Acapella Out', 'Acapella In', 'Starter', 'Openshow'];
// Invented names; a catalogue of many artists and titles, as a community's shared folders are.
const artists = [
  'Los Hermanos Peña', 'Nelsy Almonte', 'Grupo Cacao', 'Tito Valerio', 'La Banda del Cibao', 'Yoel Marte', 'Clara Batista',
  'Orquesta Yaque', 'Rafi Durán', 'Mireya Soto', 'El Pollo Reyes', 'Dúo Ozama', 'Kelvin Brito', 'Sonia Guzmán',
  'Típico Vargas', 'Los del Este', 'Manny Cruz Jr', 'Ana Liriano', 'Jochy Paulino', 'Conjunto Quisqueya', 'Dani Mercedes',
  'Wilkin Rosario', 'Las Chicas del Mambo', 'Fredy Nolasco', 'Lenny Suero', 'Banda Bávaro', 'Arlenis Féliz', 'Toño Beltré',
  'Los Compadres', 'Yubelkis Ramos', 'Chino Almánzar', 'Rey Tavárez', 'Mayra Peralta', 'Grupo Samaná', 'Nico Abreu',
  'Lucero Báez', 'Pochy Ventura', 'Los Primos', 'Altagracia Mejía', 'DJ Perico',
];
const titleWords = [
  'Amor', 'Noche', 'Corazón', 'Fiesta', 'Bailando', 'Morena', 'Luna', 'Playa', 'Fuego', 'Cielo', 'Quisqueya', 'Caribe',
  'Tambora', 'Güira', 'Mambo', 'Ritmo', 'Sabor', 'Calle', 'Verano', 'Locura', 'Besos', 'Olvido', 'Cintura', 'Mentira',
  'Lágrimas', 'Guayando', 'Perdón', 'Sueño', 'Veneno', 'Suerte', 'Llorar', 'Volver', 'Alegría', 'Despecho', 'Rumba',
  'Campo', 'Pueblo', 'Cariño', 'Dolor', 'Promesa', 'Ventana', 'Camino', 'Regreso', 'Tentación', 'Secreto', 'Ilusión',
  'Bandida', 'Traición', 'Aguacero', 'Palmera', 'Madrugada', 'Malecón', 'Botella', 'Guitarra', 'Acordeón', 'Tumbao',
  'Candela', 'Sirena', 'Paloma', 'Destino',
];
// Queries a member types: title words, artist names, genres and versions, some combined.
const queries = [
  ...titleWords,
  ...artists.map((a) => a.split(' ').pop()!),
  'bachata', 'merengue intro', 'dembow extended', 'amor bachata', 'house', 'hermanos', 'fiesta salsa', 'tipico',
  'acapella', 'corazon', 'quisqueya mambo', 'guaracha',
];

type Kind = 'signin' | 'search' | 'transfers';

class Stats {
  lat: Record<Kind, number[]> = { signin: [], search: [], transfers: [] };
  errors = 0;
  busy = 0; // sign-ins refused with 429 because the hashing queue was full
  samples = new Set<string>();
  async timed(kind: Kind, f: () => PromiseLike<{ error: unknown }>) {
    const t0 = performance.now();
    let error: unknown;
    try {
      error = (await f()).error;
    } catch (e) {
      error = e instanceof Error ? e.message : e;
    }
    this.lat[kind].push(performance.now() - t0);
    if (error && kind === 'signin' && (error as { status?: number }).status === 429) {
      this.busy += 1;
    } else if (error) {
      this.errors += 1;
      if (this.samples.size < 5) this.samples.add(`${kind}: ${JSON.stringify(error)}`);
    }
  }
}

function pct(xs: number[], p: number) {
  if (!xs.length) return 0;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

function procStatus(pid: number) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const get = (k: string) => Number(status.match(new RegExp(`${k}:\\s+(\\d+)`))?.[1] ?? 0) / 1024;
  return { rss: get('VmRSS'), peak: get('VmHWM') };
}

// CPU seconds of a process (user + system).
function cpuSeconds(pid: number) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// CPU seconds of the database: the postmaster and its children (the backends of the pool and
// of realtime, and its own helpers).
function databaseCpuSeconds(dataDir: string) {
  let postmaster: number;
  try {
    postmaster = Number(readFileSync(`${dataDir}/postgres/data/postmaster.pid`, 'utf8').split('\n')[0]);
  } catch {
    return 0;
  }
  let total = 0;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(entry) === postmaster || Number(fields[1]) === postmaster) total += (Number(fields[11]) + Number(fields[12])) / 100;
    } catch {
      // The process ended meanwhile.
    }
  }
  return total;
}

// Busy and total jiffies of the whole machine, for the share the database takes.
function machineCpu() {
  const line = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const idle = line[3] + line[4];
  const total = line.reduce((a, b) => a + b, 0);
  return { busy: (total - idle) / 100, total: total / 100 };
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

interface Member {
  client: SupabaseClient;
  id: string;
  email: string;
  artist: string;
  token: string;
}

function cleanQuery(q: string) {
  return q.replace(/[%(),]/g, ' ').trim();
}

async function signUpAll(cloud: Cloud): Promise<Member[]> {
  const members: Member[] = [];
  const t0 = performance.now();
  for (let i = 0; i < clients; i += 20) {
    const batch = await Promise.all(
      Array.from({ length: Math.min(20, clients - i) }, async (_, j) => {
        const client = cloud.client();
        const n = i + j;
        const address = `dj${n}-${process.pid}@example.test`;
        const artist = `DJ Carga ${n}`;
        const { data, error } = await client.auth.signUp({ email: address, password, options: { data: { artist_name: artist } } });
        if (error) throw new Error(`sign-up ${address}: ${error.message}`);
        return { client, id: data.user!.id, email: address, artist, token: data.session!.access_token };
      }),
    );
    members.push(...batch);
  }
  console.log(`accounts: ${clients} signed up in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
  return members;
}

// Active members, one shared folder each, `trackCount` tracks spread over them, and a few
// dozen transfers per member in every state. Written as the superuser with triggers off:
// this is a restore of a catalogue, not member activity.
function seed(cloud: Cloud) {
  const t0 = performance.now();
  const arr = (xs: string[]) => `array[${xs.map((x) => `'${x.replace(/'/g, "''")}'`).join(',')}]`;
  cloud.psql(`
    set session_replication_role = replica;
    update public.profiles set status = 'active', subscription_expires_at = now() + interval '1 year'
      where email like 'dj%@example.test';
    insert into public.music_folders (owner_id, local_path, display_name, authorization_confirmed_at, indexing_state)
      select id, '/Users/dj/Music/Carpetas 2026', 'Carpetas 2026', now(), 'ready'
        from public.profiles where email like 'dj%@example.test';
    with f as (select id, owner_id, row_number() over (order by id) - 1 as k, count(*) over () as n from public.music_folders),
    g as (
      select g, f.id as folder_id, f.owner_id,
             (${arr(artists)})[1 + g % ${artists.length}] as artist,
             (${arr(titleWords)})[1 + (g / 7) % ${titleWords.length}] || ' ' || (${arr(titleWords)})[1 + (g / 131) % ${titleWords.length}] || ' ' || g as title,
             (${arr(genres)})[1 + (g / 3) % ${genres.length}] as genre,
             (${arr(versions)})[1 + (g / 5) % ${versions.length}] as version,
             (array['MP3','WAV','FLAC','M4A','MP4'])[1 + (g / 11) % 5] as fmt,
             case when g % 4 = 0 then '2026/' || (${arr(genres)})[1 + (g / 3) % ${genres.length}] else 'Clasicos' end as sub
        from generate_series(0, ${trackCount - 1}) g join f on f.k = g % f.n)
    insert into public.tracks (owner_id, folder_id, source_relative_path, shared_subpath, file_name, title, artist,
                               version, genre, bpm, musical_key, audio_format, bytes, metadata_origin, created_at)
      select owner_id, folder_id, sub || '/' || artist || ' - ' || title || ' (' || version || ').' || lower(fmt), sub,
             artist || ' - ' || title || ' (' || version || ').' || lower(fmt), title, artist, version, genre,
             90 + g % 60, (array['8A','9A','10B','11B','4A'])[1 + g % 5], fmt, 4000000 + g * 37 % 9000000, 'tags',
             now() - (g % 20000) * interval '1 hour'
        from g;
    -- About 30 transfers for each member, half sent and half received.
    with m as (select id, row_number() over (order by id) as k, count(*) over () as n from public.profiles where email like 'dj%@example.test'),
    pairs as (select a.id as receiver, b.id as sender, s from m a, generate_series(1, 15) s join m b on true
               where b.k = 1 + (a.k + s * 7) % a.n and a.id <> b.id)
    insert into public.transfers (track_id, sender_id, receiver_id, status, requested_at)
      select (select t.id from public.tracks t where t.owner_id = p.sender offset p.s limit 1), p.sender, p.receiver,
             (array['queued','waiting','downloading','verifying','completed','completed','cancelled','failed'])[1 + p.s % 8],
             now() - p.s * interval '2 hours'
        from pairs p;
    set session_replication_role = origin;
    vacuum analyze public.profiles, public.music_folders, public.tracks, public.transfers;`);
  const counts = cloud.psql('select (select count(*) from public.tracks) || \' tracks, \' || (select count(*) from public.transfers) || \' transfers\'');
  console.log(`catalogue: ${counts} seeded in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
}

async function subscribe(cloud: Cloud, members: Member[]) {
  const subs = members.map(() => cloud.client());
  await Promise.all(
    subs.map(async (c, i) => {
      // The member's own session, as the interface's second socket would use it.
      await c.realtime.setAuth(members[i].token);
      await new Promise<void>((resolve, reject) => {
        c.channel(`transfers-${members[i].id}`)
          .on('postgres_changes', { event: '*', schema: 'public', table: 'transfers' }, () => {})
          .subscribe((s, err) => (s === 'SUBSCRIBED' ? resolve() : s === 'CHANNEL_ERROR' || s === 'TIMED_OUT' ? reject(err ?? new Error(s)) : undefined));
      });
    }),
  );
  console.log(`realtime: ${subs.length} subscribers joined`);
  return subs;
}

// One round of a member: sometimes a sign-in, then the search page and the transfers list.
async function round(stats: Stats, m: Member, n: number, i: number, every: number, artistsLower: Array<[string, string]>) {
  if (n % every === i % every) await stats.timed('signin', () => m.client.auth.signInWithPassword({ email: m.email, password }));
  const q = cleanQuery(queries[(i * 7 + n) % queries.length]);
  const owners = artistsLower.filter(([, a]) => a.includes(q.toLowerCase())).map(([id]) => id);
  const genre = n % 3 === 0 ? genres[(i + n) % genres.length] : null;
  await stats.timed('search', () =>
    m.client.rpc('search_tracks_cursor_page', {
      p_query: q,
      p_genre: genre,
      p_edit_type: null,
      p_media_format: null,
      p_folder_year: null,
      p_owner_ids: owners,
      p_cursor_relevance: null,
      p_cursor_created_at: null,
      p_cursor_id: null,
      p_limit: 100,
    }),
  );
  await stats.timed('transfers', () =>
    m.client
      .from('transfers')
      .select('*, tracks(*)')
      .or(`sender_id.eq.${m.id},receiver_id.eq.${m.id}`)
      .order('requested_at', { ascending: false })
      .limit(200),
  );
}

const profiling = process.env.LOAD_PROFILE === '1';

function profileStart(cloud: Cloud) {
  if (!profiling) return;
  cloud.psql(`alter system set track_functions = 'all'; select pg_reload_conf(); select pg_stat_reset();`);
}

function profileReport(cloud: Cloud, wall: number) {
  if (!profiling) return;
  const rows = cloud.psql(`
    select format('  db: %s commits/s, %s rows read/s, cache hits %s%%',
                  round(xact_commit / ${wall}), round((tup_returned + tup_fetched) / ${wall}),
                  round(100.0 * blks_hit / greatest(blks_hit + blks_read, 1)))
      from pg_stat_database where datname = current_database()
    union all
    select * from (select format('  fn %-40s %8s calls %9s ms self %7s ms/call', schemaname || '.' || funcname, calls,
                                 round(self_time::numeric), round((self_time / calls)::numeric, 2))
                     from pg_stat_user_functions order by self_time desc limit 12) f
    union all
    select * from (select format('  table %-28s seq %7s (%9s rows) idx %8s (%9s rows)', relname, seq_scan, seq_tup_read, idx_scan, idx_tup_fetch)
                     from pg_stat_user_tables where seq_scan + coalesce(idx_scan, 0) > 0
                    order by seq_tup_read + coalesce(idx_tup_fetch, 0) desc limit 8) t`);
  console.log(rows);
}

async function phase(name: string, paceMs: number, cloud: Cloud, members: Member[]) {
  const stats = new Stats();
  const every = signinEvery(name, paceMs);
  profileStart(cloud);
  const artistsLower: Array<[string, string]> = members.map((m) => [m.id, m.artist.toLowerCase()]);
  const gw0 = cpuSeconds(cloud.pid);
  const db0 = databaseCpuSeconds(cloud.dataDir);
  const node0 = process.cpuUsage();
  const m0 = machineCpu();
  const t0 = performance.now();
  const end = Date.now() + seconds * 1000;
  await Promise.all(
    members.map(async (m, i) => {
      // Paced members start spread over one period, as members would.
      if (name === 'paced') await sleep((i * paceMs) / members.length);
      for (let n = 0; Date.now() < end; n += 1) {
        const start = performance.now();
        await round(stats, m, n, i, every, artistsLower);
        if (name === 'paced') await sleep(Math.max(0, paceMs - (performance.now() - start)));
      }
    }),
  );
  const wall = (performance.now() - t0) / 1000;
  const node = process.cpuUsage(node0);
  const m1 = machineCpu();
  const total = stats.lat.signin.length + stats.lat.search.length + stats.lat.transfers.length;
  const pacing =
    name === 'paced'
      ? `one search + one transfers read per ${paceMs} ms each, a sign-in every ${every} rounds`
      : `closed loop, no think time, a sign-in every ${every} rounds`;
  console.log(`\n${name} (${pacing}): ${clients} clients for ${wall.toFixed(0)} s`);
  console.log(`  ${total} requests, ${(total / wall).toFixed(0)} requests/s, ${stats.errors} errors, ${stats.busy} sign-ins refused as busy (429)`);
  for (const k of ['search', 'transfers', 'signin'] as Kind[]) {
    const xs = stats.lat[k];
    console.log(`  ${k.padEnd(9)} n=${String(xs.length).padStart(6)}  p50 ${pct(xs, 50).toFixed(1)} ms  p95 ${pct(xs, 95).toFixed(1)} ms  p99 ${pct(xs, 99).toFixed(1)} ms`);
  }
  const machine = (m1.busy - m0.busy) / (m1.total - m0.total);
  console.log(
    `  cpu: gateway ${((cpuSeconds(cloud.pid) - gw0) / wall).toFixed(2)} cores, database ${((databaseCpuSeconds(cloud.dataDir) - db0) / wall).toFixed(2)} cores, load generator ${((node.user + node.system) / 1e6 / wall).toFixed(2)} cores, machine ${(machine * 100).toFixed(0)}% busy (all processes; load average ${loadavg()[0].toFixed(1)})`,
  );
  const mem = procStatus(cloud.pid);
  console.log(`  gateway memory ${mem.rss.toFixed(0)} MiB after, peak ${mem.peak.toFixed(0)} MiB`);
  profileReport(cloud, wall);
  if (stats.samples.size) console.log('  error samples:', [...stats.samples]);
  return stats.errors;
}

async function main() {
  // Every client connects from this one address: room for all of them.
  const cloud: Cloud = await startCloud(['--signin-limit', '100000', '--signup-limit', '100000',
    '--realtime-connections-per-address', String(clients * 2 + 10),
    '--max-connections-per-address', String(clients * 4 + 50)]);
  try {
    const members = await signUpAll(cloud);
    seed(cloud);
    const subs = await subscribe(cloud, members);
    const idle = procStatus(cloud.pid);
    console.log(`gateway memory: ${idle.rss.toFixed(0)} MiB with ${subs.length} idle subscribers`);
    let errors = 0;
    for (const name of phases) {
      if (name !== 'saturation' && name !== 'paced') throw new Error(`unknown phase ${name}`);
      if (name === 'paced') for (const pace of paces) errors += await phase(name, pace, cloud, members);
      else errors += await phase(name, 0, cloud, members);
    }
    // Figures are the output; any failed request is also a failed run.
    if (errors) process.exitCode = 1;
    for (const c of subs) await c.removeAllChannels();
  } finally {
    await cloud.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
