-- Requests, download credit, offers, registering downloads, presence.
begin;
select plan(27);

select tests.member('Owner', 'owner') as owner \gset
select tests.member('Admin Uno', 'admin') as admin \gset
select tests.member('Ana DJ') as ana \gset
select tests.member('Beto DJ') as beto \gset
select tests.member('Carla DJ') as carla \gset
select tests.folder(:'ana', '/music/ana') as fa \gset
select tests.folder(:'beto', '/music/beto') as fb \gset
select tests.folder(:'beto', '/music/descargas') as beto_downloads \gset
select id as song from tests.tracks(:'ana', :'fa', array['song.mp3']) id \gset
select id as other_song from tests.tracks(:'ana', :'fa', array['other.mp3']) id \gset
select id as third_song from tests.tracks(:'ana', :'fa', array['third.mp3']) id \gset
update tracks set title = 'Canción', artist = 'Artista', genre = 'Salsa', bpm = 120,
                  metadata_origin = 'embedded:id3', blake3 = repeat('b', 52)
 where id = :'song';

-- A request is created once and reused while open.
select tests.act_as(:'beto');
select (enqueue_transfer(:'song', :'ana')).id as request \gset
select is((enqueue_transfer(:'song', :'ana')).id::text, :'request', 'an open request is reused');
select results_eq(format('select status, sender_id::text, receiver_id::text from transfers where id = %L', :'request'),
  format('values (%L, %L, %L)', 'queued', :'ana', :'beto'), 'the request is queued from owner to requester');
select throws_like(format('select enqueue_transfer(%L, %L)', :'song', :'beto'), '%ya es tuyo%',
  'a request naming oneself as sender is refused');
select throws_like(format('select enqueue_transfer(%L, %L)', :'song', :'carla'), '%ya no está disponible%',
  'a sender who does not own the track is refused');
reset role;

-- Both sides see and move the row; a third member sees nothing.
select tests.act_as(:'carla');
select is_empty(format('select * from transfers where id = %L', :'request'), 'a third member cannot see the request');
select is_empty(format('update transfers set status = %L where id = %L returning id', 'cancelled', :'request'),
  'a third member cannot change the request');
reset role;
select tests.act_as(:'ana');
select lives_ok(format('update transfers set status = %L, error_message = null, updated_at = now() where id = %L and sender_id = %L', 'queued', :'request', :'ana'),
  'the owner moves the request forward');
select throws_like(format('update transfers set receiver_id = %L where id = %L', :'carla', :'request'),
  '%permission denied%', 'the parties cannot redirect a request');
reset role;

-- The credit rule: 20 + 1 per 10 original shared tracks - completed - open.
select tests.tracks(:'beto', :'fb', array(select 'orig-' || n || '.mp3' from generate_series(1, 25) n));
select tests.tracks(:'beto', :'beto_downloads', array(select 'copy-' || n || '.mp3' from generate_series(1, 30) n));
update tracks set is_downloaded_copy = true where folder_id = :'beto_downloads';
insert into transfers (track_id, sender_id, receiver_id, status)
select :'other_song', :'ana', :'beto', 'completed' from generate_series(1, 3);
select tests.act_as(:'beto');
select results_eq($$select unlimited, available_credits, shared_tracks, used_credits, reserved_credits from get_my_download_credit()$$,
  $$values (false, 18::bigint, 25::bigint, 3::bigint, 1::bigint)$$,
  '20 + 2 (25 originals; copies do not count) - 3 used - 1 reserved');
reset role;
insert into transfers (track_id, sender_id, receiver_id, status)
select :'other_song', :'ana', :'beto', 'waiting' from generate_series(1, 18);
select tests.act_as(:'beto');
select is((select available_credits from get_my_download_credit()), 0::bigint, 'every credit is spent');
select throws_like(format('select enqueue_transfer(%L, %L)', :'third_song', :'ana'), '%créditos de descarga%',
  'a request without credit is refused');
select is((enqueue_transfer(:'song', :'ana')).id::text, :'request',
  'reusing an open request needs no credit');
select throws_like(format('insert into transfers (track_id, sender_id, receiver_id, status) values (%L, %L, %L, %L)',
    :'third_song', :'ana', :'beto', 'queued'),
  '%créditos de descarga%', 'a direct insert is held to the same credit');
reset role;
select tests.act_as(:'admin');
select results_eq($$select unlimited, available_credits from get_my_download_credit()$$,
  $$values (true, null::bigint)$$, 'administrators have unlimited credit');
reset role;

-- Offers: the owner publishes one for their own track; the hash is recorded on the track.
select tests.act_as(:'ana');
select (publish_file_offer(:'song', repeat('e', 64), 'ticket-1', repeat('c', 52))).id as offer \gset
select is((publish_file_offer(:'song', repeat('f', 64), 'ticket-2', repeat('c', 52))).id::text, :'offer',
  'publishing again updates the one offer');
select results_eq(format('select o.p2p_ticket, o.endpoint_id, o.available, t.blake3 from file_offers o join tracks t on t.id = o.track_id where o.id = %L', :'offer'),
  format('values (%L, %L, true, %L)', 'ticket-2', repeat('f', 64), repeat('c', 52)),
  'the offer carries the newest ticket and the track the hash');
select throws_like(format('select publish_file_offer(%L, %L, %L, %L)', :'song', 'not-hex', 't', repeat('c', 52)),
  '%Identidad P2P no válida%', 'a malformed endpoint id is refused');
reset role;
select tests.act_as(:'beto');
select throws_like(format('select publish_file_offer(%L, %L, %L, %L)', :'song', repeat('e', 64), 't', repeat('c', 52)),
  '%Archivo no encontrado%', 'nobody offers someone else''s track');
select throws_like(format('insert into file_offers (track_id, owner_id, p2p_ticket, endpoint_id) values (%L, %L, %L, %L)',
    :'song', :'beto', 't', repeat('e', 64)),
  '%row-level security%', 'nor through a direct insert');

-- Registering the download: the receiver's own copy with the original's tags.
select register_downloaded_track(:'request', :'beto_downloads', 'cccccccccccc-song.mp3', 4321, repeat('c', 52)) as copy \gset
select results_eq(format('select owner_id::text, folder_id::text, file_name, title, artist, genre, bytes, blake3, is_downloaded_copy, source_track_id::text from tracks where id = %L', :'copy'),
  format('values (%L, %L, %L, %L, %L, %L, 4321::bigint, %L, true, %L)', :'beto', :'beto_downloads',
         'cccccccccccc-song.mp3', 'Canción', 'Artista', 'Salsa', repeat('c', 52), :'song'),
  'the copy has the downloaded name, size and hash and the original''s tags');
select throws_like(format('select register_downloaded_track(%L, %L, %L, 1, %L)', :'request', :'beto_downloads', '../x.mp3', repeat('c', 52)),
  '%Nombre de archivo descargado no válido%', 'a downloaded name with a path is refused');
select throws_like(format('select register_downloaded_track(%L, %L, %L, 1, %L)', :'request', :'fa', 'x.mp3', repeat('c', 52)),
  '%Carpeta no autorizada%', 'registering into another member''s folder is refused');

-- The download folder's next sync publishes the copy with its file time: same bytes, so it stays
-- the copy that was registered, with its hash, title and offer.
select publish_file_offer(:'copy', repeat('e', 64), 'ticket-copy', repeat('c', 52));
select is((select catalog_state from publish_inventory_batch(jsonb_build_array(jsonb_build_object(
    'folder_id', :'beto_downloads', 'source_relative_path', 'cccccccccccc-song.mp3', 'bytes', 4321,
    'local_modified_at_ms', 1700000000000, 'audio_format', 'MP3')), 50)), 'ready',
  'the synced copy is still offered');
select results_eq(format('select t.blake3, t.title, t.local_modified_at_ms, o.available from tracks t join file_offers o on o.track_id = t.id where t.id = %L', :'copy'),
  format('values (%L, %L, 1700000000000::bigint, true)', repeat('c', 52), 'Canción'),
  'the synced copy keeps its hash, title and offer and takes the file time');
-- Later content under that name is new content again.
select is((select catalog_state from publish_inventory_batch(jsonb_build_array(jsonb_build_object(
    'folder_id', :'beto_downloads', 'source_relative_path', 'cccccccccccc-song.mp3', 'bytes', 4321,
    'local_modified_at_ms', 1700000009000, 'audio_format', 'MP3')), 51)), 'cataloged',
  'a copy changed after its first sync is republished as new content');
select results_eq(format('select t.blake3, o.available from tracks t join file_offers o on o.track_id = t.id where t.id = %L', :'copy'),
  $$values (null::text, false)$$, 'and its offer is withdrawn');

-- Presence.
select heartbeat_dj_presence(repeat('d', 64));
select results_eq($$select endpoint_id, last_seen_at > now() - interval '1 second' from dj_presence where user_id = auth.uid()$$,
  format('values (%L, true)', repeat('d', 64)), 'a heartbeat stamps the member''s presence');
reset role;

select * from finish();
rollback;
