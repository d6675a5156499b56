-- Publishing, folder statistics, refresh requests and tag enrichment.
begin;
select plan(28);

select tests.member('Ana DJ') as ana \gset
select tests.member('Beto DJ') as beto \gset
select tests.member('Pending', 'dj', 'pending', null) as pending \gset
select tests.folder(:'ana', '/music/ana') as fa \gset
select tests.folder(:'beto', '/music/beto') as fb \gset
insert into music_folders (owner_id, local_path, display_name, enabled)
values (:'ana', '/music/old', 'old', false) returning id as disabled_folder \gset

create temp table batch as
select jsonb_build_array(
  jsonb_build_object('folder_id', :'fa', 'catalog_visible', true,
    'source_relative_path', 'Salsa/2026/Titi (Extended).MP3', 'shared_subpath', 'Salsa/2026',
    'local_modified_at_ms', 1000, 'file_name', 'Titi (Extended).MP3', 'genre', 'Salsa',
    'audio_format', 'MP3', 'bytes', 5000),
  jsonb_build_object('folder_id', :'fa', 'catalog_visible', true,
    'source_relative_path', 'top.flac', 'shared_subpath', '', 'local_modified_at_ms', 2000,
    'file_name', 'top.flac', 'genre', null, 'audio_format', 'FLAC', 'bytes', 9000)) as items;
grant select on batch to authenticated;

select tests.act_as(:'ana');
select results_eq(
  $$select source_relative_path, bytes, local_modified_at_ms, genre, catalog_state
      from publish_inventory_batch((select items from batch), 42) order by 1$$,
  $$values ('Salsa/2026/Titi (Extended).MP3', 5000::bigint, 1000::bigint, 'Salsa'::text, 'cataloged'::text),
           ('top.flac', 9000, 2000, null, 'cataloged')$$,
  'publishing returns the published rows, not yet offered');
select results_eq(
  $$select shared_subpath, file_name, title, metadata_origin, available, catalog_visible, index_revision
      from tracks where source_relative_path = 'Salsa/2026/Titi (Extended).MP3'$$,
  $$values ('Salsa/2026', 'Titi (Extended).MP3', 'Titi (Extended)', 'filename', true, true, 42::bigint)$$,
  'a new track gets its title from the file name and waits for enrichment');

-- Offer the first track, then publish it again unchanged and changed.
select publish_file_offer((select id from tracks where file_name = 'top.flac'), repeat('e', 64),
  'ticket-top', repeat('a', 52)) is not null as offered \gset
select is((select catalog_state from publish_inventory_batch(jsonb_build_array((select items from batch) -> 1), 43)),
  'ready', 'an unchanged file with an available offer is "ready"');
reset role;
update tracks set title = 'Top', artist = 'Artista', metadata_origin = 'embedded:id3'
 where file_name = 'top.flac';
select tests.act_as(:'ana');
select is((select catalog_state from publish_inventory_batch(
  jsonb_build_array(((select items from batch) -> 1) || '{"bytes": 9001}'), 44)),
  'cataloged', 'a changed file is no longer "ready"');
select results_eq(
  $$select t.title, t.metadata_origin, t.blake3 is null, o.available
      from tracks t join file_offers o on o.track_id = t.id where t.file_name = 'top.flac'$$,
  $$values ('top', 'filename', true, false)$$,
  'a changed file returns to enrichment, loses its stale hash and its offer');
select is((select count(*)::int from publish_inventory_batch(
  jsonb_build_array((select items from batch) -> 1, (select items from batch) -> 1), 45)),
  1, 'a path twice in one batch is published once');
select is((select count(*)::int from publish_inventory_batch('[]', 46)), 0, 'an empty batch publishes nothing');

-- Refusals the client treats as fatal, and bad items.
select throws_like(format('select * from publish_inventory_batch(%L, 1)',
    jsonb_build_array(jsonb_build_object('folder_id', :'fb', 'source_relative_path', 'x.mp3', 'bytes', 1))),
  '%Carpeta no autorizada%', 'publishing into another member''s folder is refused');
select throws_like(format('select * from publish_inventory_batch(%L, 1)',
    jsonb_build_array(jsonb_build_object('folder_id', :'disabled_folder', 'source_relative_path', 'x.mp3', 'bytes', 1))),
  '%Carpeta no autorizada%', 'publishing into a disabled folder is refused');
select throws_like($$select * from publish_inventory_batch('[{"folder_id": "not-a-uuid", "source_relative_path": "x.mp3", "bytes": 1}]', 1)$$,
  '%Carpeta no autorizada%', 'a malformed folder id is refused, not a cast error');
select throws_like(format('select * from publish_inventory_batch(%L, 1)',
    jsonb_build_array(jsonb_build_object('folder_id', :'fa', 'source_relative_path', '../etc/passwd', 'bytes', 1))),
  '%Archivo no válido%', 'a path that climbs out of the folder is refused');
select throws_like(format('select * from publish_inventory_batch(%L, 1)',
    jsonb_build_array(jsonb_build_object('folder_id', :'fa', 'source_relative_path', 'x.mp3', 'bytes', 'mucho'))),
  '%Archivo no válido%', 'a size that is not a number is refused');
select throws_like(format('select * from publish_inventory_batch(%L, 1)',
    jsonb_build_array(jsonb_build_object('folder_id', :'fa', 'source_relative_path', 'bien.mp3', 'bytes', 1),
                      jsonb_build_object('folder_id', :'fa', 'source_relative_path', '../uno.mp3', 'bytes', 1),
                      jsonb_build_object('folder_id', :'fa', 'source_relative_path', '../dos.mp3', 'bytes', 1))),
  '%"../uno.mp3"%', 'of several bad files the first in the batch is named');
select throws_like(format('select * from publish_inventory_batch(%L, 1)',
    jsonb_build_array(jsonb_build_object('folder_id', :'fa', 'source_relative_path', 'bien.mp3', 'bytes', 1),
                      jsonb_build_object('folder_id', :'fb', 'source_relative_path', 'x.mp3', 'bytes', 1),
                      jsonb_build_object('folder_id', 'not-a-uuid', 'source_relative_path', 'x.mp3', 'bytes', 1))),
  format('%%%s%%', :'fb'), 'of several bad folders the first in the batch is named');
select is(public.djt_fold('Canción Ñandú ÆSØP Straße'), 'cancion nandu aesop strasse',
  'search folding drops case and accents and spells out ligatures');
select throws_like($$select * from publish_inventory_batch('{"not": "a list"}', 1)$$,
  '%no es válido%', 'a batch that is not a list is refused');
reset role;
select tests.act_as(:'pending');
select throws_like(format('select * from publish_inventory_batch(%L, 1)', (select items from batch)),
  '%Cuenta no activa%', 'a pending member cannot publish');
reset role;

-- Folder statistics.
select tests.act_as(:'ana');
select lives_ok(format('select update_folder_index_stats(%L, 10, 9, 8, %L, 77)', :'fa', 'ready'),
  'folder statistics are stored');
select results_eq(format('select reported_file_count, indexed_file_count, ready_file_count, indexing_state, index_revision from music_folders where id = %L', :'fa'),
  $$values (10, 9, 8, 'ready', 77::bigint)$$, 'statistics land in the folder row');
select throws_like(format('select update_folder_index_stats(%L, 1, 1, 1, %L, 1)', :'fa', 'dancing'),
  '%Estado de indexación no válido%', 'an unknown state is refused');
select throws_like(format('select update_folder_index_stats(%L, 1, 1, 1, %L, 1)', :'fb', 'ready'),
  '%Carpeta no autorizada%', 'statistics of another member''s folder are refused');

-- The sync's own writes: withdrawal and folder state, nothing else.
select lives_ok($$update tracks set available = false, catalog_visible = false, updated_at = now() where file_name = 'top.flac'$$,
  'a member withdraws their own track');
select throws_like($$update tracks set owner_id = gen_random_uuid()$$, '%permission denied%',
  'a member cannot rewrite other track columns');
reset role;

-- Enrichment applies tags only to the owner's tracks and only to the same file version.
select tests.act_as(:'ana');
select is(enrich_catalog_metadata_batch(jsonb_build_array(
    jsonb_build_object('track_id', (select id from tracks where file_name = 'Titi (Extended).MP3'),
      'local_modified_at_ms', 1000, 'title', 'Tití', 'artist', 'Bad Bunny', 'version', 'Extended',
      'bpm', 98.5, 'release_year', '2022', 'metadata_origin', 'embedded:id3'),
    jsonb_build_object('track_id', (select id from tracks where file_name = 'top.flac'),
      'local_modified_at_ms', 1, 'title', 'stale'))),
  1, 'only the track whose file version matches is enriched');
select results_eq($$select title, artist, version, bpm, release_year, metadata_origin from tracks where file_name = 'Titi (Extended).MP3'$$,
  $$values ('Tití', 'Bad Bunny', 'Extended', 98.50::numeric(7,2), 2022, 'embedded:id3')$$,
  'enrichment stores the tags');
reset role;

-- Refresh requests: claimed by the target's computer, completed with the outcome.
insert into catalog_refresh_requests (target_user_id) values (:'ana') returning id as request \gset
select tests.act_as(:'beto');
select is_empty($$select * from claim_catalog_refresh_requests()$$, 'another member claims nothing');
reset role;
select tests.act_as(:'ana');
select results_eq($$select request_id::text from claim_catalog_refresh_requests()$$, array[:'request'],
  'the target claims its request');
select complete_catalog_refresh_request(:'request', 12, null);
reset role;
select results_eq(format('select status, changed_files from catalog_refresh_requests where id = %L', :'request'),
  $$values ('completed', 12)$$, 'a completed request records the changed files');

select * from finish();
rollback;
