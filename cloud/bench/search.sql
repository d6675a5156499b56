-- Times search_tracks_cursor_page as a signed-in member: first page and a deep page (the 20th
-- page of 100) for common and rare queries, :iterations calls each, server-side time per call.
\set ON_ERROR_STOP on
\o /dev/null
create temp table timings (label text, ms double precision, items int);
grant all on timings to authenticated;

create function pg_temp.time_search(label text, q text, owners uuid[], page int, iterations int)
returns void language plpgsql as $$
declare
  reply jsonb;
  cur jsonb;
  t0 timestamptz;
begin
  -- Walk to the page (untimed), then time that page's call.
  for p in 1 .. page - 1 loop
    reply := search_tracks_cursor_page(q, p_owner_ids => owners,
      p_cursor_relevance => (cur ->> 'relevance')::numeric,
      p_cursor_created_at => (cur ->> 'created_at')::timestamptz,
      p_cursor_id => (cur ->> 'id')::uuid, p_limit => 100);
    cur := reply -> 'next_cursor';
    exit when cur is null or cur = 'null'::jsonb;
  end loop;
  for i in 1 .. iterations loop
    t0 := clock_timestamp();
    reply := search_tracks_cursor_page(q, p_owner_ids => owners,
      p_cursor_relevance => (cur ->> 'relevance')::numeric,
      p_cursor_created_at => (cur ->> 'created_at')::timestamptz,
      p_cursor_id => (cur ->> 'id')::uuid, p_limit => 100);
    insert into timings values (label, extract(epoch from clock_timestamp() - t0) * 1000,
                                jsonb_array_length(reply -> 'items'));
  end loop;
end $$;

create function pg_temp.time_naive(label text, word text, iterations int)
returns void language plpgsql as $$
declare
  t0 timestamptz;
  n int;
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
end $$;

select id as member from profiles where email = 'bench1@example.test' \gset
select id as dj from profiles where email = 'bench7@example.test' \gset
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
select pg_temp.time_naive('reference: naive ILIKE scan "salsa"', 'salsa', 5);
reset role;

\o
\echo
\echo 'matches: "salsa"' :matches_salsa ', "amor noche"' :matches_amor ', "v4711"' :matches_rare
\pset footer off
select label as "search_tracks_cursor_page",
       round(percentile_cont(0.5) within group (order by ms)::numeric, 1) as "p50 ms",
       round(percentile_cont(0.95) within group (order by ms)::numeric, 1) as "p95 ms",
       count(*) as calls, max(items) as rows
  from timings group by label order by min(ctid);
