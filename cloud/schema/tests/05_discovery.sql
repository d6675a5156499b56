-- Search ranking, filters and cursor paging; the folder browser; the track counter.
begin;
select plan(18);

select tests.member('Ana DJ') as ana \gset
select tests.member('Beto DJ') as beto \gset
select tests.member('Gone DJ', 'dj', 'suspended') as gone \gset
select tests.folder(:'ana', '/music/ana') as fa \gset
select tests.folder(:'gone', '/music/gone') as fg \gset

-- 250 tracks created at the same instant (ties decided by id), plus a few to rank.
select count(*) from tests.tracks(:'ana', :'fa',
  array(select format('Salsa/2026/Salsa Clasica %s.mp3', n) from generate_series(1, 250) n),
  '2026-01-01 00:00:00+00');
select id as exact from tests.tracks(:'ana', :'fa', array['Merengue/Ritmo Caliente (Extended).mp3']) id \gset
update tracks set title = 'Ritmo Caliente', artist = 'La Banda', version = 'Extended', genre = 'Merengue',
                  audio_format = 'MP3' where id = :'exact';
select id as by_artist from tests.tracks(:'ana', :'fa', array['Bachata/otra cancion.wav']) id \gset
update tracks set artist = 'Ritmo Caliente', audio_format = 'WAV' where id = :'by_artist';
select id as by_path from tests.tracks(:'ana', :'fa', array['Ritmo Caliente 2025/tema.mp3']) id \gset
select tests.tracks(:'gone', :'fg', array['Salsa/ritmo caliente de otro.mp3']);
select id as hidden from tests.tracks(:'ana', :'fa', array['Salsa/oculto ritmo caliente.mp3']) id \gset
update tracks set catalog_visible = false where id = :'hidden';

select tests.act_as(:'beto');

select results_eq(
  $$select (i ->> 'id')::uuid from json_array_elements(search_tracks_cursor_page('ritmo caliente') -> 'items') i$$,
  format('values (%L::uuid), (%L::uuid), (%L::uuid)', :'exact', :'by_artist', :'by_path'),
  'name beats artist beats path; suspended owners and hidden tracks are left out');
select is(json_array_length(search_tracks_cursor_page('RÍTMO calie') -> 'items'), 3,
  'accents and case are ignored and the last word matches as a prefix');
select results_eq(
  $$select (i ->> 'id')::uuid from json_array_elements(
      search_tracks_cursor_page('ritmo', p_edit_type => 'Extended', p_media_format => 'mp3') -> 'items') i$$,
  format('values (%L::uuid)', :'exact'), 'version and format filters');
select results_eq(
  $$select (i ->> 'id')::uuid from json_array_elements(
      search_tracks_cursor_page('ritmo', p_genre => 'merengue') -> 'items') i$$,
  format('values (%L::uuid)', :'exact'), 'genre filter');
select is(json_array_length(search_tracks_cursor_page('salsa', p_folder_year => '2026') -> 'items'), 100,
  'the folder-year filter matches a folder named after the year');
select is(json_array_length(search_tracks_cursor_page('ritmo', p_folder_year => '2026') -> 'items'), 0,
  'a year that is in no folder of the matches finds nothing');
select results_eq(
  format($$select json_array_length(r -> 'items'), (r ->> 'has_more')::boolean
             from (select search_tracks_cursor_page('zzz-no-existe', p_owner_ids => array[%L::uuid]) r) x$$, :'ana'),
  $$values (100, true)$$, 'a DJ name in the query brings that DJ''s tracks');
select throws_like($$select search_tracks_cursor_page('x', p_folder_year => '26; drop table tracks')$$,
  '%Año de carpeta no válido%', 'a malformed year is refused');

-- Paging: 250 equal-relevance, equal-time rows come back exactly once across pages of 100,
-- whether the tier is read by walking the newest tracks or, when the first window of the walk
-- (djt.search_window rows) does not fill the page, from its full-text index.
create temp table seen (bound int, page int, id uuid);
grant all on seen to authenticated;
create function pg_temp.walk(bound int) returns void language plpgsql as $$
declare
  reply jsonb;
  page int := 1;
begin
  perform set_config('djt.search_window', bound::text, true);
  reply := search_tracks_cursor_page('salsa clasica', p_limit => 100);
  loop
    insert into seen select bound, page, (i ->> 'id')::uuid from jsonb_array_elements(reply -> 'items') i;
    exit when not (reply ->> 'has_more')::boolean;
    page := page + 1;
    reply := search_tracks_cursor_page('salsa clasica', p_limit => 100,
      p_cursor_relevance => (reply -> 'next_cursor' ->> 'relevance')::numeric,
      p_cursor_created_at => (reply -> 'next_cursor' ->> 'created_at')::timestamptz,
      p_cursor_id => (reply -> 'next_cursor' ->> 'id')::uuid);
  end loop;
  perform set_config('djt.search_window', '', true);
end
$$;
select pg_temp.walk(3000);
select pg_temp.walk(5);
-- With column statistics the way to read each tier comes from the words' frequencies.
reset role;
analyze public.tracks;
select tests.act_as(:'beto');
select pg_temp.walk(4000);
select results_eq($$select bound, page, count(*)::int from seen group by 1, 2 order by 1, 2$$,
  $$values (5, 1, 100), (5, 2, 100), (5, 3, 50), (3000, 1, 100), (3000, 2, 100), (3000, 3, 50),
           (4000, 1, 100), (4000, 2, 100), (4000, 3, 50)$$,
  'three pages: 100, 100, 50, whichever way a tier is read');
select results_eq($$select bound, count(distinct id)::int from seen group by 1 order by 1$$,
  $$values (5, 250), (3000, 250), (4000, 250)$$, 'no row repeats or goes missing across pages');
select results_eq($$select json_typeof(r -> 'items'), json_typeof(r -> 'has_more'), json_typeof(r -> 'next_cursor')
                     from (select search_tracks_cursor_page('ritmo') r) x$$,
  $$values ('array', 'boolean', 'null')$$, 'the last page has no cursor');
select is(get_available_track_count(null), 253::bigint, 'the counter counts visible tracks of active members');

-- Browser.
reset role;
update music_folders set browser_visible = false where id = :'fg';
select tests.act_as(:'beto');
select results_eq(format('select folder_name, file_count from get_shared_folder_roots_page(%L, 0, 500)', :'ana'),
  $$values ('ana', 253::bigint)$$, 'roots with the count of their published files');
select results_eq(format('select directory_path, directory_name from get_shared_directory_children_page(%L, %L, 0, 500)', :'fa', ''),
  $$values ('Bachata', 'Bachata'), ('Merengue', 'Merengue'), ('Ritmo Caliente 2025', 'Ritmo Caliente 2025'), ('Salsa', 'Salsa')$$,
  'the root''s direct sub-folders, once each');
select results_eq(format('select directory_path from get_shared_directory_children_page(%L, %L, 1, 1)', :'fa', 'Salsa/'),
  $$select 'x' where false$$, 'paging past the last sub-folder gives nothing');
select is((select count(*)::int from get_shared_directory_files(:'fa', 'Salsa/2026', 200, 500)), 50,
  'files of one directory are paged');
select throws_like(format('select * from get_shared_directory_files(%L, %L, 0, 500)', :'fg', ''),
  '%no disponible%', 'a folder hidden by the owner cannot be browsed');
select throws_like(format('select * from get_shared_directory_files(%L, %L, 0, 5000)', :'fa', ''),
  '%Página no válida%', 'oversized pages are refused');
reset role;

select * from finish();
rollback;
