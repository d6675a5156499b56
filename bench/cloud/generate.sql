-- A generated community catalogue for the benchmarks: :members active members with two folders
-- each and :rows tracks in all, with Zipf-like title words, the community genres, edit types in
-- the names, year folders, and a tag "vNNNNN" shared by every 10th-apart group of 10 tracks
-- (rare queries). Run by bench/run cloud as the superuser.
\set ON_ERROR_STOP on
select setseed(0.42);

insert into auth.users (id, email, raw_user_meta_data)
select gen_random_uuid(), 'bench' || n || '@example.test',
       jsonb_build_object('artist_name', 'DJ Bench ' || n)
  from generate_series(1, :members) n;
update profiles set status = 'active', subscription_expires_at = now() + interval '1 year'
 where email like 'bench%';

insert into music_folders (owner_id, local_path, display_name)
select p.id, '/music/' || p.id || '/' || f, f
  from profiles p, unnest(array['Latin', 'Club']) f
 where p.email like 'bench%';

create temp table vocab as
select array['amor', 'noche', 'fuego', 'corazon', 'baila', 'vida', 'calle', 'luna', 'loco', 'sol',
             'dinero', 'playa', 'fiesta', 'beso', 'ritmo', 'cielo', 'mar', 'tierra', 'viento', 'sueno',
             'reina', 'rey', 'flor', 'bandida', 'morena', 'caliente', 'suave', 'lento', 'rapido', 'perreo',
             'mambo', 'guaya', 'tumbao', 'sabor', 'candela', 'tambor', 'guira', 'acordeon', 'bachatica', 'dembowcito']
       || array(select 'palabra' || n from generate_series(1, 460) n) as words,
       array['Merengue', 'Salsa', 'Bachata', 'Música Típica', 'Dembow', 'Guaracha', 'House',
             'Reggaetón', 'Latin House', 'Afro House', 'Tech House'] as genres,
       array['Intro', 'Extended', 'Short Edit', 'Acapella Out', 'Acapella In', 'Starter', 'Openshow',
             'Original Mix', 'Remix', 'Clean'] as versions,
       array['Bad Bunny', 'Romeo Santos', 'Juan Luis Guerra', 'El Alfa', 'Karol G', 'Prince Royce',
             'Marc Anthony', 'Aventura', 'Rochy RD', 'Omega', 'Fefita La Grande', 'Toño Rosario',
             'Milly Quezada', 'Los Hermanos Rosario', 'Anthony Santos', 'Chimbala'] as artists;

create temp table folders as
select row_number() over (order by f.id) - 1 as n, f.id, f.owner_id from music_folders f
 where f.owner_id in (select id from profiles where email like 'bench%');

-- Bulk load without the secondary indexes (whatever the migrations made); they are built
-- once afterwards from their saved definitions.
create temp table saved_indexes as
select i.indexname, i.indexdef from pg_indexes i
 where i.schemaname = 'public' and i.tablename = 'tracks'
   and not exists (select 1 from pg_constraint c
                    where c.conrelid = 'public.tracks'::regclass and c.conname = i.indexname);
do $$
declare r record;
begin
  for r in select indexname from saved_indexes loop
    execute format('drop index public.%I', r.indexname);
  end loop;
end $$;

insert into tracks (owner_id, folder_id, source_relative_path, shared_subpath, file_name, title,
                    artist, version, genre, bpm, audio_format, bytes, local_modified_at_ms,
                    metadata_origin, created_at)
select f.owner_id, f.id, s.subpath || '/' || s.name, s.subpath, s.name, s.title, s.artist, s.version,
       s.genre, 90 + (g % 40), s.fmt, 3000000 + (g % 9000000), 1700000000000 + g, 'embedded:id3',
       now() - make_interval(secs => (g * 61) % 63072000)
  from generate_series(1, :rows) g
  cross join lateral (
    select v.words[1 + floor(500 * power(random(), 3))::int] as w1,
           v.words[1 + floor(500 * power(random(), 3))::int] as w2,
           v.genres[1 + (g % 11)] as genre,
           v.versions[1 + (g * 7 % 10)] as version,
           v.artists[1 + (g * 13 % 16)] as artist,
           case g % 4 when 0 then 'WAV' when 1 then 'MP3' when 2 then 'MP3' else 'FLAC' end as fmt,
           (select count(*) from folders)::int as folder_count
      from vocab v) r
  cross join lateral (
    select r.genre || '/' || (2020 + g % 7) || '/' || r.version as subpath,
           initcap(r.w1) || ' ' || r.w2 || ' v' || (g % 100000) || ' (' || r.version || ').' || lower(r.fmt) as name,
           initcap(r.w1) || ' ' || r.w2 as title,
           r.artist, r.version, r.genre, r.fmt) s
  join folders f on f.n = g % r.folder_count;

do $$
declare r record;
begin
  for r in select indexdef from saved_indexes loop
    execute r.indexdef;
  end loop;
end $$;
vacuum analyze tracks;
analyze;
