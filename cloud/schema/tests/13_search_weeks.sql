-- Search tiers read week by week: the same rows in the same order as the tiers' rules select
-- them, across week borders, equal times, prefixes, accents, long words, filters and cursors.
begin;
select plan(7);

select tests.member('Semana Ana') as ana \gset
select tests.member('Semana Beto') as beto \gset
select tests.folder(:'ana', '/music/semana-ana') as fa \gset

-- 300 tracks, one every 37 hours (about 66 weeks), some sharing a moment, two on either side of
-- a week's first instant (2026-01-01 00:00 UTC starts a week).
select count(*) from tests.tracks(:'ana', :'fa', array(
  select format('%s/%s %s %s.mp3',
                (array['Salsa/2023', 'Bachata/2024', 'Club/2023-2024', 'Merengue'])[1 + n % 4],
                (array['Amor', 'Amores', 'Canción', 'noche', 'Amorosa noche', 'fuego'])[1 + n % 6],
                n, (array['Extended', 'Short Edit', '', 'Intro', repeat('z', 600)])[1 + n % 5])
    from generate_series(1, 300) n));
update tracks t
   set artist = (array['Romeo Santos', 'Toño Rosario', null, 'Amor Propio'])[1 + x.n % 4],
       genre = (array['Salsa', 'Bachata', 'Música Típica', null])[1 + x.n % 4],
       version = (array['Extended', 'Short Edit', null])[1 + x.n % 3],
       audio_format = (array['MP3', 'FLAC', 'WAV'])[1 + x.n % 3],
       created_at = case when x.n = 1 then '2026-01-01 00:00:00+00'::timestamptz
                         when x.n = 2 then '2025-12-31 23:59:59.999999+00'::timestamptz
                         else '2026-06-01 00:00:00+00'::timestamptz - (x.n / 3) * interval '111 hours' end
  from (select id, row_number() over (order by source_relative_path) as n from tracks where owner_id = :'ana') x
 where t.id = x.id;

create temp table cases (n serial, q text, genre text, edit text, fmt text, year text);
insert into cases (q, genre, edit, fmt, year) values
  ('amor', null, null, null, null), ('amor noche', null, null, null, null), ('cancion', null, null, null, null),
  ('toño', null, null, null, null), ('santos amor', null, null, null, null), ('salsa amor extended', null, null, null, null),
  (repeat('z', 200), null, null, null, null), ('amor', 'Bachata', null, null, null), ('noche', null, null, 'flac', '2023'),
  (null, 'Salsa', null, 'MP3', null), (null, null, 'short edit', null, '2024'), (null, 'MÚSICA TÍPICA', null, null, null),
  ('amo', null, 'extended', 'WAV', null), ('nadie', null, null, null, null);
create temp table got (regime text, n int, ord int, id uuid);
grant all on cases, got to authenticated;

create function pg_temp.collect(regime text) returns void language plpgsql as $$
declare
  c record;
  reply jsonb;
  k int;
begin
  for c in select * from cases loop
    k := 0;
    reply := search_tracks_cursor_page(c.q, c.genre, c.edit, c.fmt, c.year, p_limit => 7);
    loop
      insert into got select regime, c.n, k + i.o, (i.e ->> 'id')::uuid
        from jsonb_array_elements(reply -> 'items') with ordinality i(e, o);
      k := k + jsonb_array_length(reply -> 'items');
      exit when not (reply ->> 'has_more')::boolean or k > 1000;
      reply := search_tracks_cursor_page(c.q, c.genre, c.edit, c.fmt, c.year, p_limit => 7,
        p_cursor_relevance => (reply -> 'next_cursor' ->> 'relevance')::numeric,
        p_cursor_created_at => (reply -> 'next_cursor' ->> 'created_at')::timestamptz,
        p_cursor_id => (reply -> 'next_cursor' ->> 'id')::uuid);
    end loop;
  end loop;
end
$$;

-- The tiers' rules, applied by hand: name, then artist, then the rest of the text.
create temp view expected as
select c.n, row_number() over (partition by c.n order by x.tier desc, t.created_at desc, t.id desc)::int as ord, t.id
  from cases c
 cross join lateral (select djt_private.search_tsquery(djt_private.search_words(c.q)) as q) w
  join tracks t on t.available and t.catalog_visible
 cross join lateral (select case when w.q is null then 0 when t.name_vector @@ w.q then 4
                                 when t.artist_vector @@ w.q then 3 when t.search_vector @@ w.q then 1 end as tier) x
 where x.tier is not null
   and (c.genre is null or lower(t.genre) = lower(c.genre))
   and (c.edit is null or (' ' || djt_private.search_norm(coalesce(nullif(t.version, ''), t.file_name)) || ' ')
                          like '% ' || djt_private.search_norm(c.edit) || ' %')
   and (c.fmt is null or upper(t.audio_format) = upper(c.fmt))
   and (c.year is null or t.shared_subpath ~ ('(^|[^0-9])' || c.year || '([^0-9]|$)'));

analyze public.tracks;
select tests.act_as(:'beto');
select pg_temp.collect('chosen');
select set_config('djt.search_read', 'weeks', true);
select pg_temp.collect('weeks');
select set_config('djt.search_read', '', true);
create temp table reply as select search_tracks_cursor_page('amor', p_limit => 3) as r;
reset role;

select ok((select count(*) from expected where n = 1) > 100 and (select count(distinct n) from expected) = 13,
  'the cases select something, except those that must find nothing');
select ok((select count(distinct djt_private.search_week(t.created_at)) from tracks t
            where t.owner_id = :'ana') > 60, 'the catalogue spans many weeks');
select results_eq($$select n, ord, id from got where regime = 'weeks' order by n, ord$$,
  $$select n, ord, id from expected order by n, ord$$, 'read week by week: the rules'' rows, in order, once each');
select results_eq($$select n, ord, id from got where regime = 'chosen' order by n, ord$$,
  $$select n, ord, id from expected order by n, ord$$, 'read the chosen way: the same rows, in order');

select is((select array_agg(k order by k) from json_object_keys((select r -> 'items' -> 0 from reply)) k),
  array['album', 'artist', 'audio_format', 'available', 'blake3', 'bpm', 'bytes', 'catalog_visible',
        'created_at', 'file_name', 'folder_id', 'genre', 'id', 'metadata_origin', 'musical_key', 'owner_id',
        'release_year', 'relevance', 'shared_subpath', 'source_relative_path', 'title', 'updated_at',
        'version'], 'an item is the track''s row as members read it, with its relevance');
select is((select (r -> 'next_cursor')::jsonb from reply),
  (select jsonb_build_object('relevance', last -> 'relevance', 'created_at', last -> 'created_at', 'id', last -> 'id')
     from (select (r -> 'items' -> 2)::jsonb as last from reply) x),
  'the cursor is the last item''s relevance, time and id');

-- The week of a moment does not depend on the session's time zone.
set time zone 'America/Santo_Domingo';
select is(djt_private.search_week('2026-01-01 00:00:00+00') - djt_private.search_week('2025-12-31 23:59:59.999999+00'),
  1, 'a week starts at the same instant in every time zone');
reset time zone;

select * from finish();
rollback;
