-- Discovery: catalogue search with a keyset cursor, the shared-folder browser and the track
-- counter.
--
-- Search matches words, not substrings: each query word must start a word of the track's text
-- (file name, title, artist, version, genre, relative path), accents and case ignored; or the
-- track's owner is one of the DJs whose name matched (p_owner_ids). A GIN full-text index finds
-- the candidates; relevance is an integer computed from pre-normalised columns, so ranking
-- never re-normalises text per row.

-- Lower case, accents removed, every run of non-alphanumerics turned into one blank.
create or replace function djt_private.search_norm(value text) returns text
language sql immutable parallel safe
set search_path = pg_catalog
as $$
  select btrim(regexp_replace(public.djt_fold(coalesce(value, '')), '[^[:alnum:]]+', ' ', 'g'))
$$;

grant execute on function djt_private.search_norm(text) to anon, authenticated, service_role;

drop index if exists public.tracks_search_trgm;
alter table public.tracks drop column search_text;
alter table public.tracks
  add column name_norm text generated always as (
    djt_private.search_norm(coalesce(title, '') || ' ' || file_name)) stored,
  add column artist_norm text generated always as (djt_private.search_norm(artist)) stored,
  add column tag_norm text generated always as (
    djt_private.search_norm(coalesce(version, '') || ' ' || coalesce(genre, ''))) stored,
  add column search_vector tsvector generated always as (
    to_tsvector('simple'::regconfig,
      djt_private.search_norm(coalesce(title, '') || ' ' || file_name || ' ' ||
                              coalesce(artist, '') || ' ' || coalesce(version, '') || ' ' ||
                              coalesce(genre, '') || ' ' || coalesce(source_relative_path, '')))) stored;

create index tracks_search_vector on public.tracks using gin (search_vector)
  where available and catalog_visible;

-- The words of a query (at most 12 are matched; the first 4 also weigh in the ranking).
create or replace function djt_private.search_words(query text) returns text[]
language sql immutable
set search_path = pg_catalog
as $$
  select coalesce(array_agg(w order by first_seen), '{}')
    from (select w, min(n) as first_seen
            from unnest(regexp_split_to_array(djt_private.search_norm(left(query, 200)), ' '))
                 with ordinality as u(w, n)
           where w <> ''
           group by w
           order by min(n)
           limit 12) words
$$;

-- "w1:* & w2:* ..." built from lexemes, each quoted as a tsquery literal.
create or replace function djt_private.search_tsquery(words text[]) returns tsquery
language sql immutable
set search_path = pg_catalog
as $$
  select case when cardinality(words) = 0 then null else
    array_to_string(array(select '''' || replace(w, '''', '''''') || ''':*' from unnest(words) w), ' & ')::tsquery
  end
$$;

create or replace function public.search_tracks_cursor_page(
  p_query text default null, p_genre text default null, p_edit_type text default null,
  p_media_format text default null, p_folder_year text default null,
  p_owner_ids uuid[] default null, p_cursor_relevance numeric default null,
  p_cursor_created_at timestamptz default null, p_cursor_id uuid default null,
  p_limit integer default 100)
returns jsonb
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
  words text[] := djt_private.search_words(p_query);
  phrase text := array_to_string(djt_private.search_words(p_query), ' ');
  query tsquery := djt_private.search_tsquery(djt_private.search_words(p_query));
  owners uuid[] := coalesce(p_owner_ids, '{}');
  w1 text; w2 text; w3 text; w4 text;
  genre_filter text := djt_private.clean(p_genre);
  edit_filter text := djt_private.search_norm(p_edit_type);
  format_filter text := upper(djt_private.clean(p_media_format));
  year_filter text := djt_private.clean(p_folder_year);
  page_size integer := least(greatest(coalesce(p_limit, 100), 1), 500);
  has_cursor boolean := p_cursor_created_at is not null;
  rows jsonb;
  row_count integer;
  last jsonb;
begin
  if (p_cursor_created_at is null) <> (p_cursor_id is null) then
    raise exception 'Cursor de búsqueda no válido.' using errcode = '22023';
  end if;
  if year_filter is not null and year_filter !~ '^[0-9]{4}$' then
    raise exception 'Año de carpeta no válido.' using errcode = '22023';
  end if;
  if cardinality(owners) > 500 then
    raise exception 'Demasiados DJs en la búsqueda.' using errcode = '22023';
  end if;
  w1 := words[1]; w2 := words[2]; w3 := words[3]; w4 := words[4];
  if edit_filter = '' then edit_filter := null; end if;

  if phrase = '' and cardinality(owners) = 0 then
    -- No text: the newest tracks, relevance 0, straight from the keyset index.
    select coalesce(jsonb_agg(r.item order by r.created_at desc, r.id desc), '[]'), count(*)
      into rows, row_count
      from (
        select t.created_at, t.id,
               jsonb_build_object(
                 'id', t.id, 'owner_id', t.owner_id, 'folder_id', t.folder_id,
                 'source_relative_path', t.source_relative_path, 'shared_subpath', t.shared_subpath,
                 'file_name', t.file_name, 'title', t.title, 'artist', t.artist, 'album', t.album,
                 'version', t.version, 'genre', t.genre, 'bpm', t.bpm, 'musical_key', t.musical_key,
                 'release_year', t.release_year, 'audio_format', t.audio_format, 'bytes', t.bytes,
                 'blake3', t.blake3, 'available', t.available, 'catalog_visible', t.catalog_visible,
                 'metadata_origin', t.metadata_origin, 'created_at', t.created_at,
                 'updated_at', t.updated_at, 'relevance', 0) as item
          from public.tracks t
          join public.profiles o on o.id = t.owner_id
         where t.available and t.catalog_visible
           and o.status = 'active' and o.subscription_expires_at > now()
           and (genre_filter is null or lower(t.genre) = lower(genre_filter))
           and (edit_filter is null
                or strpos(' ' || djt_private.search_norm(coalesce(nullif(t.version, ''), t.file_name)) || ' ',
                          ' ' || edit_filter || ' ') > 0)
           and (format_filter is null or upper(t.audio_format) = format_filter)
           and (year_filter is null
                or strpos(' ' || regexp_replace(t.shared_subpath, '[^0-9]+', ' ', 'g') || ' ',
                          ' ' || year_filter || ' ') > 0)
           and (not has_cursor
                or (coalesce(p_cursor_relevance, 0) > 0)
                or (coalesce(p_cursor_relevance, 0) = 0
                    and (t.created_at, t.id) < (p_cursor_created_at, p_cursor_id)))
         order by t.created_at desc, t.id desc
         limit page_size + 1
      ) r;
  else
    select coalesce(jsonb_agg(r.item order by r.relevance desc, r.created_at desc, r.id desc), '[]'), count(*)
      into rows, row_count
      from (
        select c.relevance, c.created_at, c.id,
               jsonb_build_object(
                 'id', c.id, 'owner_id', c.owner_id, 'folder_id', c.folder_id,
                 'source_relative_path', c.source_relative_path, 'shared_subpath', c.shared_subpath,
                 'file_name', c.file_name, 'title', c.title, 'artist', c.artist, 'album', c.album,
                 'version', c.version, 'genre', c.genre, 'bpm', c.bpm, 'musical_key', c.musical_key,
                 'release_year', c.release_year, 'audio_format', c.audio_format, 'bytes', c.bytes,
                 'blake3', c.blake3, 'available', c.available, 'catalog_visible', c.catalog_visible,
                 'metadata_origin', c.metadata_origin, 'created_at', c.created_at,
                 'updated_at', c.updated_at, 'relevance', c.relevance) as item
          from (
            select t.*,
                   ( case when t.owner_id = any(owners) then 50 else 0 end
                   + case when phrase <> '' and strpos(' ' || t.name_norm || ' ', ' ' || phrase || ' ') > 0 then 40
                          when phrase <> '' and strpos(' ' || t.name_norm, ' ' || phrase) > 0 then 30 else 0 end
                   + case when phrase <> '' and strpos(t.name_norm, phrase) = 1 then 10 else 0 end
                   + case when phrase <> '' and strpos(' ' || t.artist_norm, ' ' || phrase) > 0 then 30 else 0 end
                   + case when w1 is null then 0
                          when strpos(' ' || t.name_norm, ' ' || w1) > 0 then 8
                          when strpos(' ' || t.artist_norm, ' ' || w1) > 0 then 6
                          when strpos(' ' || t.tag_norm, ' ' || w1) > 0 then 4 else 2 end
                   + case when w2 is null then 0
                          when strpos(' ' || t.name_norm, ' ' || w2) > 0 then 8
                          when strpos(' ' || t.artist_norm, ' ' || w2) > 0 then 6
                          when strpos(' ' || t.tag_norm, ' ' || w2) > 0 then 4 else 2 end
                   + case when w3 is null then 0
                          when strpos(' ' || t.name_norm, ' ' || w3) > 0 then 8
                          when strpos(' ' || t.artist_norm, ' ' || w3) > 0 then 6
                          when strpos(' ' || t.tag_norm, ' ' || w3) > 0 then 4 else 2 end
                   + case when w4 is null then 0
                          when strpos(' ' || t.name_norm, ' ' || w4) > 0 then 8
                          when strpos(' ' || t.artist_norm, ' ' || w4) > 0 then 6
                          when strpos(' ' || t.tag_norm, ' ' || w4) > 0 then 4 else 2 end
                   )::numeric as relevance
              from public.tracks t
              join public.profiles o on o.id = t.owner_id
             where t.available and t.catalog_visible
               and o.status = 'active' and o.subscription_expires_at > now()
               and ((query is not null and t.search_vector @@ query) or t.owner_id = any(owners))
               and (genre_filter is null or lower(t.genre) = lower(genre_filter))
               and (edit_filter is null
                    or strpos(' ' || djt_private.search_norm(coalesce(nullif(t.version, ''), t.file_name)) || ' ',
                              ' ' || edit_filter || ' ') > 0)
               and (format_filter is null or upper(t.audio_format) = format_filter)
               and (year_filter is null
                    or strpos(' ' || regexp_replace(t.shared_subpath, '[^0-9]+', ' ', 'g') || ' ',
                              ' ' || year_filter || ' ') > 0)
          ) c
         where not has_cursor
            or (c.relevance, c.created_at, c.id)
               < (coalesce(p_cursor_relevance, 0), p_cursor_created_at, p_cursor_id)
         order by c.relevance desc, c.created_at desc, c.id desc
         limit page_size + 1
      ) r;
  end if;

  if row_count > page_size then
    rows := rows - page_size;  -- drop the look-ahead row
    last := rows -> (page_size - 1);
    return jsonb_build_object(
      'items', rows, 'has_more', true,
      'next_cursor', jsonb_build_object('relevance', last -> 'relevance',
                                        'created_at', last -> 'created_at', 'id', last -> 'id'));
  end if;
  return jsonb_build_object('items', rows, 'has_more', false, 'next_cursor', null);
end
$$;

create or replace function public.get_available_track_count(p_genre text default null)
returns bigint
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
  genre_filter text := djt_private.clean(p_genre);
begin
  return (select count(*)
            from public.tracks t
            join public.profiles o on o.id = t.owner_id
           where t.available and t.catalog_visible
             and o.status = 'active' and o.subscription_expires_at > now()
             and (genre_filter is null or lower(t.genre) = lower(genre_filter)));
end
$$;

-- Shared-folder browser ----------------------------------------------------------------------

-- A folder another member may browse: enabled, not hidden by the protected owner, belonging to
-- an active member (or to the caller).
create or replace function djt_private.browsable_folder(target_folder uuid) returns public.music_folders
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
  folder public.music_folders;
begin
  select * into folder from public.music_folders f
   where f.id = target_folder and f.enabled and f.browser_visible
     and (f.owner_id = me.id or djt_private.member_is_active(f.owner_id));
  if folder.id is null then
    raise exception 'Carpeta compartida no disponible.' using errcode = 'P0002';
  end if;
  return folder;
end
$$;

create or replace function djt_private.check_page(page_offset integer, page_limit integer) returns void
language plpgsql immutable
as $$
begin
  if page_offset is null or page_offset < 0 or page_limit is null or page_limit < 1 or page_limit > 1000 then
    raise exception 'Página no válida (desplazamiento desde 0, de 1 a 1000 filas).' using errcode = '22023';
  end if;
end
$$;

-- A directory path as the browser sends it: "" for the root, else "a/b" (surrounding slashes
-- are tolerated).
create or replace function djt_private.directory_path(value text) returns text
language plpgsql immutable
as $$
declare
  path text := btrim(coalesce(value, ''), '/');
begin
  if char_length(path) > 4096 or (path <> '' and not djt_private.is_relative_path(path)) then
    raise exception 'Ruta de carpeta no válida.' using errcode = '22023';
  end if;
  return path;
end
$$;

create or replace function public.get_shared_folder_roots_page(
  target_user uuid, page_offset integer default 0, page_limit integer default 500)
returns table (folder_id uuid, folder_name text, file_count bigint, owner_id uuid,
               created_at timestamptz)
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
#variable_conflict use_column
declare
  me public.profiles := djt_private.require_active_member();
begin
  perform djt_private.check_page(page_offset, page_limit);
  if target_user is distinct from me.id and not djt_private.member_is_active(target_user) then
    return;
  end if;
  return query
  select f.id, f.display_name,
         (select count(*) from public.tracks t
           where t.folder_id = f.id and t.available and t.catalog_visible),
         f.owner_id, f.created_at
    from public.music_folders f
   where f.owner_id = target_user and f.enabled and f.browser_visible
   order by f.display_name, f.id
  offset page_offset limit page_limit;
end
$$;

-- Direct sub-folders of one directory. Each track's dir_key is "/" plus its folder path plus
-- "/" (just "/" at the root), so the tracks below one child form one contiguous key range;
-- the walk visits one index entry per child and skips the rest of its range.
create or replace function public.get_shared_directory_children_page(
  target_folder uuid, target_parent text default '', page_offset integer default 0,
  page_limit integer default 500)
returns table (directory_path text, directory_name text)
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
#variable_conflict use_column
declare
  folder public.music_folders := djt_private.browsable_folder(target_folder);
  parent text := djt_private.directory_path(target_parent);
  prefix text collate "C";
  upper_bound text collate "C";
begin
  perform djt_private.check_page(page_offset, page_limit);
  prefix := case when parent = '' then '/' else '/' || parent || '/' end;
  upper_bound := left(prefix, -1) || '0';  -- the first key after every key starting with prefix
  return query
  with recursive walk(child) as (
    select (select split_part(substr(t.dir_key, char_length(prefix) + 1), '/', 1)
              from public.tracks t
             where t.folder_id = folder.id and t.available and t.catalog_visible
               and t.dir_key > prefix and t.dir_key < upper_bound
             order by t.dir_key
             limit 1)
    union all
    select (select split_part(substr(t.dir_key, char_length(prefix) + 1), '/', 1)
              from public.tracks t
             where t.folder_id = folder.id and t.available and t.catalog_visible
               and t.dir_key >= prefix || w.child || '0' and t.dir_key < upper_bound
             order by t.dir_key
             limit 1)
      from walk w
     where w.child is not null
  )
  select case when parent = '' then w.child else parent || '/' || w.child end, w.child
    from walk w
   where w.child is not null
  offset page_offset limit page_limit;
end
$$;

-- Files directly in one directory, as shared-file entries with the owner's newest available
-- offer when there is one.
create or replace function public.get_shared_directory_files(
  target_folder uuid, target_directory text default '', page_offset integer default 0,
  page_limit integer default 500)
returns table (folder_id uuid, folder_name text, subfolder_path text, track_id uuid,
               file_name text, title text, artist text, version text, genre text, bpm numeric,
               musical_key text, audio_format text, bytes bigint, blake3 text, offer_id uuid,
               p2p_ticket text, sender_id uuid, last_seen_at timestamptz, created_at timestamptz)
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
#variable_conflict use_column
declare
  folder public.music_folders := djt_private.browsable_folder(target_folder);
  directory text := djt_private.directory_path(target_directory);
begin
  perform djt_private.check_page(page_offset, page_limit);
  return query
  select t.folder_id, folder.display_name, t.shared_subpath, t.id, t.file_name, t.title, t.artist,
         t.version, t.genre, t.bpm, t.musical_key, t.audio_format, t.bytes,
         coalesce(o.blake3, t.blake3), o.id, o.p2p_ticket, t.owner_id, o.last_seen_at, t.created_at
    from public.tracks t
    left join lateral (
      select fo.id, fo.p2p_ticket, fo.blake3, fo.last_seen_at
        from public.file_offers fo
       where fo.track_id = t.id and fo.owner_id = t.owner_id and fo.available
       order by fo.last_seen_at desc
       limit 1) o on true
   where t.folder_id = folder.id and t.shared_subpath = directory
     and t.available and t.catalog_visible
   order by t.file_name, t.id
  offset page_offset limit page_limit;
end
$$;
