-- Times search_tracks_cursor_page as a signed-in member: first page and a deep page (the 20th
-- page of 100) for common and rare queries, :iterations calls each, server-side time per call.
\set ON_ERROR_STOP on
\o /dev/null
create temp table timings (label text, ms double precision, items int);
create temp table case_cpu (label text, cpu_ms double precision);
grant all on timings, case_cpu to authenticated;

-- CPU time this backend has used, from the kernel's accounting (100 ticks a second).
create function pg_temp.cpu_ms() returns double precision language sql security definer as $$
  select (split_part(s, ' ', 12)::bigint + split_part(s, ' ', 13)::bigint) * 10.0
    from (select substr(f, strpos(f, ') ') + 2) as s from pg_read_file('/proc/self/stat') f) x
$$;
grant execute on function pg_temp.cpu_ms() to authenticated;

create function pg_temp.time_search(label text, q text, owners uuid[], page int, iterations int,
                                     genre text default null, edit text default null,
                                     fmt text default null, year text default null)
returns void language plpgsql as $$
declare
  reply json;
  cur json;
  t0 timestamptz;
  c0 double precision;
begin
  -- Walk to the page (untimed), then time that page's call.
  for p in 1 .. page - 1 loop
    reply := search_tracks_cursor_page(q, p_genre => genre, p_edit_type => edit,
      p_media_format => fmt, p_folder_year => year, p_owner_ids => owners,
      p_cursor_relevance => (cur ->> 'relevance')::numeric,
      p_cursor_created_at => (cur ->> 'created_at')::timestamptz,
      p_cursor_id => (cur ->> 'id')::uuid, p_limit => 100);
    cur := reply -> 'next_cursor';
    exit when cur is null or json_typeof(cur) = 'null';
  end loop;
  c0 := pg_temp.cpu_ms();
  for i in 1 .. iterations loop
    t0 := clock_timestamp();
    reply := search_tracks_cursor_page(q, p_genre => genre, p_edit_type => edit,
      p_media_format => fmt, p_folder_year => year, p_owner_ids => owners,
      p_cursor_relevance => (cur ->> 'relevance')::numeric,
      p_cursor_created_at => (cur ->> 'created_at')::timestamptz,
      p_cursor_id => (cur ->> 'id')::uuid, p_limit => 100);
    insert into timings values (label, extract(epoch from clock_timestamp() - t0) * 1000,
                                json_array_length(reply -> 'items'));
  end loop;
  insert into case_cpu values (label, (pg_temp.cpu_ms() - c0) / iterations);
end $$;

create function pg_temp.time_naive(label text, word text, iterations int)
returns void language plpgsql as $$
declare
  t0 timestamptz;
  n int;
  c0 double precision := pg_temp.cpu_ms();
begin
  for i in 1 .. iterations loop
    t0 := clock_timestamp();
    select count(*) into n from (
      select id from tracks
       where available and catalog_visible
         and (file_name || ' ' || coalesce(title, '') || ' ' || coalesce(artist, '') || ' ' ||
              coalesce(source_relative_path, '')) ilike '%' || word || '%'
       order by created_at desc, id desc limit 100) x;
    insert into timings values (label, extract(epoch from clock_timestamp() - t0) * 1000, n);
  end loop;
  insert into case_cpu values (label, (pg_temp.cpu_ms() - c0) / iterations);
end $$;

select id as member from profiles where email = 'bench1@example.test' \gset
select id as dj from profiles where email = 'bench7@example.test' \gset
select array_agg(id)::text as djs from profiles where email like 'bench%@example.test' \gset
select array_agg(id)::text as five from profiles where email in
  ('bench1@example.test', 'bench2@example.test', 'bench3@example.test', 'bench4@example.test', 'bench5@example.test') \gset
select count(*) as matches_salsa from tracks where search_vector @@ 'salsa:*'::tsquery \gset
select count(*) as matches_amor from tracks where search_vector @@ '''amor'':* & ''noche'':*'::tsquery \gset
select count(*) as matches_rare from tracks where search_vector @@ '''v4711'':*'::tsquery \gset

select set_config('request.jwt.claims', json_build_object('sub', :'member', 'role', 'authenticated')::text, false);
set role authenticated;
select pg_temp.time_search('common "salsa", first page', 'salsa', null, 1, :iterations);
select pg_temp.time_search('common "salsa", page 20', 'salsa', null, 20, :iterations);
select pg_temp.time_search('common "amor noche", first page', 'amor noche', null, 1, :iterations);
select pg_temp.time_search('common "amor noche", page 20', 'amor noche', null, 20, :iterations);
select pg_temp.time_search('rare "v4711", first page', 'v4711', null, 1, :iterations);
select pg_temp.time_search('rare "fuego v4711", first page', 'fuego v4711', null, 1, :iterations);
select pg_temp.time_search(format('DJ name (one owner), first page'), 'bench', array[:'dj'::uuid], 1, :iterations);
select pg_temp.time_search(format('DJ name (one owner), page 20'), 'bench', array[:'dj'::uuid], 20, :iterations);
-- What the search screen lets a member do beyond plain words: artist names, longer queries,
-- accents, each filter alone and together, DJ-name owner lists, deep pages under filters.
select pg_temp.time_search('artist "romeo santos", first page', 'romeo santos', null, 1, :iterations);
select pg_temp.time_search('artist "romeo santos", page 20', 'romeo santos', null, 20, :iterations);
select pg_temp.time_search('artist, three words "juan luis guerra", first page', 'juan luis guerra', null, 1, :iterations);
select pg_temp.time_search('accented artist "toño rosario", first page', 'toño rosario', null, 1, :iterations);
select pg_temp.time_search('accented genre "música típica", first page', 'música típica', null, 1, :iterations);
select pg_temp.time_search('accented "reggaetón", page 20', 'reggaetón', null, 20, :iterations);
select pg_temp.time_search('three words "amor bachata extended", first page', 'amor bachata extended', null, 1, :iterations);
select pg_temp.time_search('genre Salsa alone, first page', null, null, 1, :iterations, 'Salsa');
select pg_temp.time_search('version "Short Edit" alone, first page', null, null, 1, :iterations, null, 'Short Edit');
select pg_temp.time_search('format FLAC alone, first page', null, null, 1, :iterations, null, null, 'FLAC');
select pg_temp.time_search('year 2023 alone, first page', null, null, 1, :iterations, null, null, null, '2023');
select pg_temp.time_search('genre + format + year, first page', null, null, 1, :iterations, 'Salsa', null, 'FLAC', '2023');
select pg_temp.time_search('genre + format + year, page 20', null, null, 20, :iterations, 'Salsa', null, 'FLAC', '2023');
select pg_temp.time_search('all four filters, first page', null, null, 1, :iterations, 'Bachata', 'Extended', 'FLAC', '2026');
select pg_temp.time_search('filters matching nothing (FLAC + Intro)', null, null, 1, :iterations, null, 'Intro', 'FLAC');
select pg_temp.time_search('common "salsa" + FLAC + 2023, first page', 'salsa', null, 1, :iterations, null, null, 'FLAC', '2023');
select pg_temp.time_search('common "salsa" + FLAC + 2023, page 20', 'salsa', null, 20, :iterations, null, null, 'FLAC', '2023');
select pg_temp.time_search('common "amor" + genre Bachata, first page', 'amor', null, 1, :iterations, 'Bachata');
select pg_temp.time_search('artist "romeo santos" + version Extended, first page', 'romeo santos', null, 1, :iterations, null, 'Extended');
select pg_temp.time_search('rare "v4711" + genre Merengue, first page', 'v4711', null, 1, :iterations, 'Merengue');
select pg_temp.time_search('DJ names (every "bench" DJ), first page', 'bench', :'djs'::uuid[], 1, :iterations);
select pg_temp.time_search('DJ names (every "bench" DJ), page 20', 'bench', :'djs'::uuid[], 20, :iterations);
select pg_temp.time_search('DJ names (5 DJs) + "amor", page 20', 'amor', :'five'::uuid[], 20, :iterations);
select pg_temp.time_naive('reference: naive ILIKE scan "salsa"', 'salsa', 5);
reset role;

\o
\echo
\echo 'matches: "salsa"' :matches_salsa ', "amor noche"' :matches_amor ', "v4711"' :matches_rare
\pset footer off
select label as "search_tracks_cursor_page",
       round(percentile_cont(0.5) within group (order by ms)::numeric, 1) as "p50 ms",
       round(percentile_cont(0.95) within group (order by ms)::numeric, 1) as "p95 ms",
       (select round(c.cpu_ms::numeric, 1) from case_cpu c where c.label = t.label) as "cpu ms/call",
       count(*) as calls, max(items) as rows
  from timings t group by label order by min(ctid);
