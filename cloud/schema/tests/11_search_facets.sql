-- Search filters read through their own index and tiers read by DJ: every way of reading a
-- tier returns exactly what the filters' rules select, newest first, without repeats or gaps.
begin;
select plan(6);

select tests.member('Facet Ana') as ana \gset
select tests.member('Facet Beto') as beto \gset
select tests.member('Facet Ciro') as ciro \gset
select tests.folder(:'ana', '/music/facet-ana') as fa \gset
select tests.folder(:'ciro', '/music/facet-ciro') as fc \gset

-- 360 tracks over genres (one with a quote and a backslash), versions (an empty one falls back
-- to the file name), formats and folder paths with and without a standing year.
select count(*) from tests.tracks(:'ana', :'fa', array(
  select format('%s/tema %s %s.mp3',
                (array['Salsa/2023', 'Salsa/Mix 12345', 'Old 1999 2023/x', 'Bachata', 'Club/2024-2023'])[1 + n % 5],
                n, (array['ritmo', 'noche', 'ritmo noche', repeat('z', 300)])[1 + n % 4])
    from generate_series(1, 360) n), '2026-01-01 00:00:00+00');
update tracks t
   set genre = (array['Salsa', 'Música Típica', E'Rock''n\\Roll', 'salsa ', null])[1 + n % 5],
       version = (array['Short Edit', 'Extended', '', 'Edit Short', null, 'Short Edit Remix'])[1 + n % 6],
       audio_format = (array['MP3', 'flac', 'WAV'])[1 + n % 3],
       created_at = '2026-01-01 00:00:00+00'::timestamptz - (n % 40) * interval '1 hour'
  from (select id, row_number() over (order by source_relative_path) as n from tracks where owner_id = :'ana') x
 where t.id = x.id;
-- Ciro's tracks, for the DJ tier.
select count(*) from tests.tracks(:'ciro', :'fc', array(select format('Club/pista %s.wav', n) from generate_series(1, 120) n),
  '2026-01-01 00:00:00+00');

-- Every case's pages, concatenated, against the rules applied by hand.
create temp table cases (n serial, q text, genre text, edit text, fmt text, year text);
insert into cases (q, genre, edit, fmt, year) values
  (null, 'salsa', null, null, null), (null, E'rock''n\\roll', null, null, null), (null, 'MÚSICA TÍPICA', null, null, null),
  (null, null, 'short edit', null, null), (null, null, 'edit', null, null), (null, null, 'ritmo noche', null, null),
  (null, null, repeat('z', 300), null, null), (null, null, null, 'FLAC', null), (null, null, null, null, '2023'),
  (null, null, null, null, '1999'), (null, null, null, null, '1234'), (null, 'Salsa', 'Extended', 'mp3', '2023'),
  ('tema', 'Salsa', null, 'wav', null), ('ritmo', null, 'short', null, '2023'), ('noche', null, null, 'nada', null);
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
    reply := search_tracks_cursor_page(c.q, c.genre, c.edit, c.fmt, c.year, p_limit => 50);
    loop
      insert into got select regime, c.n, k + i.o, (i.e ->> 'id')::uuid
        from jsonb_array_elements(reply -> 'items') with ordinality i(e, o);
      k := k + jsonb_array_length(reply -> 'items');
      exit when not (reply ->> 'has_more')::boolean or k > 1000;
      reply := search_tracks_cursor_page(c.q, c.genre, c.edit, c.fmt, c.year, p_limit => 50,
        p_cursor_relevance => (reply -> 'next_cursor' ->> 'relevance')::numeric,
        p_cursor_created_at => (reply -> 'next_cursor' ->> 'created_at')::timestamptz,
        p_cursor_id => (reply -> 'next_cursor' ->> 'id')::uuid);
    end loop;
  end loop;
end
$$;

create temp view expected as
select c.n, row_number() over (partition by c.n order by t.created_at desc, t.id desc)::int as ord, t.id
  from cases c join tracks t on t.available and t.catalog_visible and t.owner_id <> :'beto'
 where (c.q is null or t.file_name ilike '%' || c.q || '%')
   and (c.genre is null or lower(t.genre) = lower(c.genre))
   and (c.edit is null or (' ' || lower(regexp_replace(coalesce(nullif(t.version, ''), t.file_name), '[^[:alnum:]]+', ' ', 'g')) || ' ')
                          like '% ' || lower(c.edit) || ' %')
   and (c.fmt is null or upper(t.audio_format) = upper(c.fmt))
   and (c.year is null or t.shared_subpath ~ ('(^|[^0-9])' || c.year || '([^0-9]|$)'));

select tests.act_as(:'beto');
select pg_temp.collect('no statistics');
select set_config('djt.search_window', '5', true);
select pg_temp.collect('no statistics, short first window');
select set_config('djt.search_window', '', true);
reset role;
analyze public.tracks;
select tests.act_as(:'beto');
select pg_temp.collect('statistics');
reset role;

select ok((select count(*) from expected) > 300 and (select count(distinct n) from expected) = 12,
  'the cases select something, except those that must find nothing');
select set_eq($$select distinct regime from got$$,
  $$values ('no statistics'), ('no statistics, short first window'), ('statistics')$$, 'every regime ran');
select results_eq($$select n, ord, id from got where regime = 'no statistics' order by n, ord$$,
  $$select n, ord, id from expected order by n, ord$$, 'filters without statistics: the rules'' rows, in order');
select results_eq($$select n, ord, id from got where regime = 'no statistics, short first window' order by n, ord$$,
  $$select n, ord, id from expected order by n, ord$$, 'filters read from the index: the same rows, in order');
select results_eq($$select n, ord, id from got where regime = 'statistics' order by n, ord$$,
  $$select n, ord, id from expected order by n, ord$$, 'filters chosen by statistics: the same rows, in order');

-- A DJ's tier read DJ by DJ: Ciro's 120 tracks in pages of 50 (a DJ named twice counts once).
reset role;
select set_config('t.ciro', :'ciro', false);
select tests.act_as(:'beto');
create temp table dj_pages (ord int, relevance int, id uuid);
grant all on dj_pages to authenticated;
do $$
declare
  reply jsonb := search_tracks_cursor_page('nadie', p_owner_ids => array[current_setting('t.ciro')::uuid,
                                                                          current_setting('t.ciro')::uuid], p_limit => 50);
  k int := 0;
begin
  loop
    insert into dj_pages select k + i.o, (i.e ->> 'relevance')::int, (i.e ->> 'id')::uuid
      from jsonb_array_elements(reply -> 'items') with ordinality i(e, o);
    k := k + jsonb_array_length(reply -> 'items');
    exit when not (reply ->> 'has_more')::boolean;
    reply := search_tracks_cursor_page('nadie', p_owner_ids => array[current_setting('t.ciro')::uuid], p_limit => 50,
      p_cursor_relevance => (reply -> 'next_cursor' ->> 'relevance')::numeric,
      p_cursor_created_at => (reply -> 'next_cursor' ->> 'created_at')::timestamptz,
      p_cursor_id => (reply -> 'next_cursor' ->> 'id')::uuid);
  end loop;
end $$;
select results_eq($$select ord, id from dj_pages order by ord$$,
  format($$select row_number() over (order by created_at desc, id desc)::int, id from tracks where owner_id = %L$$, :'ciro'),
  'a named DJ''s tracks come newest first across pages, once each');
reset role;

select * from finish();
rollback;
