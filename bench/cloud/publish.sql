-- Times publish_inventory_batch: :batches calls of :batch_size new files into a fresh folder of
-- one member, each call its own transaction, on top of the generated catalogue.
\set ON_ERROR_STOP on
\o /dev/null
insert into auth.users (id, email, raw_user_meta_data)
values (gen_random_uuid(), 'publisher@example.test', '{"artist_name": "DJ Publisher"}');
update profiles set status = 'active', subscription_expires_at = now() + interval '1 year'
 where email = 'publisher@example.test';
select id as publisher from profiles where email = 'publisher@example.test' \gset
insert into music_folders (owner_id, local_path, display_name)
values (:'publisher', '/music/publisher', 'publisher') returning id as folder \gset

create temp table publish_timings (batch int, ms double precision, rows int, cpu_ms double precision);
grant all on publish_timings to authenticated;

-- CPU time this backend has used, from the kernel's accounting (100 ticks a second): the figure
-- that still compares when other work shares the machine.
create function pg_temp.cpu_ms() returns double precision language sql security definer as $$
  select (split_part(s, ' ', 12)::bigint + split_part(s, ' ', 13)::bigint) * 10.0
    from (select substr(f, strpos(f, ') ') + 2) as s from pg_read_file('/proc/self/stat') f) x
$$;
grant execute on function pg_temp.cpu_ms() to authenticated;
select set_config('request.jwt.claims', json_build_object('sub', :'publisher', 'role', 'authenticated')::text, false);
set role authenticated;

do $$
declare
  items jsonb;
  t0 timestamptz;
  c0 double precision;
  n int;
  folder uuid := (select id from music_folders where local_path = '/music/publisher');
  size int := current_setting('bench.batch_size')::int;
begin
  for b in 1 .. current_setting('bench.batches')::int loop
    select jsonb_agg(jsonb_build_object(
             'folder_id', folder, 'catalog_visible', true,
             'source_relative_path', format('Salsa/%s/Tema %s nuevo (Extended).mp3', b, i),
             'shared_subpath', format('Salsa/%s', b),
             'local_modified_at_ms', 1700000000000 + i, 'file_name', format('Tema %s nuevo (Extended).mp3', i),
             'genre', 'Salsa', 'audio_format', 'MP3', 'bytes', 5000000 + i))
      into items
      from generate_series((b - 1) * size + 1, b * size) i;
    t0 := clock_timestamp();
    c0 := pg_temp.cpu_ms();
    select count(*) into n from publish_inventory_batch(items, b);
    commit;
    insert into publish_timings values (b, extract(epoch from clock_timestamp() - t0) * 1000, n,
                                        pg_temp.cpu_ms() - c0);
    commit;
  end loop;
end $$;
reset role;

\o
\pset footer off
select count(*) as batches, sum(rows) as tracks,
       round((sum(ms) / 1000)::numeric, 2) as "total s",
       round((sum(rows) / (sum(ms) / 1000))::numeric) as "tracks/s",
       round(percentile_cont(0.5) within group (order by ms)::numeric, 1) as "batch p50 ms",
       round(percentile_cont(0.95) within group (order by ms)::numeric, 1) as "batch p95 ms",
       round((sum(cpu_ms) / 1000)::numeric, 2) as "cpu s",
       round((sum(cpu_ms) / 1000 * 100000 / sum(rows))::numeric, 2) as "cpu s per 100000"
  from publish_timings;
