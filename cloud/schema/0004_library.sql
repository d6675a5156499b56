-- The library: publishing, folder statistics, catalogue refresh requests and tag enrichment.

-- Small parsers for procedure input. Outside input never fails with a cast error: a value that
-- is not what we expect becomes null and the caller refuses it with a Spanish message.
create or replace function djt_private.to_uuid(value text) returns uuid
language sql immutable
set search_path = pg_catalog
as $$
  select case when value ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
              then value::uuid end
$$;

create or replace function djt_private.json_bigint(value jsonb) returns bigint
language sql immutable
set search_path = pg_catalog
as $$
  -- Nested cases: a condition is only evaluated once the ones before it held.
  select case jsonb_typeof(value)
    when 'number' then
      case when abs((value::text)::numeric) < 9e18 then
        case when (value::text)::numeric = trunc((value::text)::numeric)
             then (value::text)::numeric::bigint end end
    when 'string' then
      case when value #>> '{}' ~ '^\s*-?[0-9]{1,18}\s*$' then btrim(value #>> '{}')::bigint end
  end
$$;

create or replace function djt_private.json_number(value jsonb) returns numeric
language sql immutable
set search_path = pg_catalog
as $$
  select case jsonb_typeof(value)
    when 'number' then
      case when abs((value::text)::numeric) < 1e15 then (value::text)::numeric end
    when 'string' then
      case when value #>> '{}' ~ '^\s*-?[0-9]{1,12}(\.[0-9]{1,6})?\s*$'
           then btrim(value #>> '{}')::numeric end
  end
$$;

-- A tag or name text: trimmed, null when empty, cut to a length.
create or replace function djt_private.json_text(value jsonb, max_length integer) returns text
language sql immutable
set search_path = pg_catalog
as $$
  select left(djt_private.clean(case when jsonb_typeof(value) in ('string', 'number')
                                     then value #>> '{}' end), max_length)
$$;

-- A relative path as the client builds it: "/"-separated, no empty, "." or ".." segment.
create or replace function djt_private.is_relative_path(value text) returns boolean
language sql immutable
set search_path = pg_catalog
as $$
  select value is not null and char_length(value) between 1 and 4096
     and value !~ '(^|/)\.{0,2}(/|$)' and strpos(value, E'\\') = 0 and value !~ '[\x01-\x1f]'
$$;

-- Publishing ---------------------------------------------------------------------------------

create or replace function djt_private.parse_publish_items(items jsonb)
returns table (ord bigint, folder_id uuid, raw_folder text, source_relative_path text,
               shared_subpath text, file_name text, title text, genre text, audio_format text,
               bytes bigint, local_modified_at_ms bigint, catalog_visible boolean, raw_bytes jsonb)
language sql immutable
set search_path = pg_catalog
as $$
  select a.ord,
         djt_private.to_uuid(a.e ->> 'folder_id'),
         a.e ->> 'folder_id',
         a.e ->> 'source_relative_path',
         coalesce(substring(a.e ->> 'source_relative_path' from '^(.*)/[^/]*$'), ''),
         substring(a.e ->> 'source_relative_path' from '([^/]*)$'),
         coalesce(nullif(substring(substring(a.e ->> 'source_relative_path' from '([^/]*)$')
                                   from '^(.+)\.[^.]*$'), ''),
                  substring(a.e ->> 'source_relative_path' from '([^/]*)$')),
         djt_private.json_text(a.e -> 'genre', 128),
         upper(djt_private.json_text(a.e -> 'audio_format', 16)),
         djt_private.json_bigint(a.e -> 'bytes'),
         coalesce(djt_private.json_bigint(a.e -> 'local_modified_at_ms'), 0),
         coalesce(case when jsonb_typeof(a.e -> 'catalog_visible') = 'boolean'
                       then (a.e ->> 'catalog_visible')::boolean end, true),
         a.e -> 'bytes'
    from jsonb_array_elements(items) with ordinality as a(e, ord)
$$;

create or replace function public.publish_inventory_batch(items jsonb, p_revision bigint default null)
returns table (id uuid, folder_id uuid, source_relative_path text, bytes bigint,
               local_modified_at_ms bigint, genre text, catalog_state text)
language plpgsql security definer
set search_path = pg_catalog, public
as $$
#variable_conflict use_column
declare
  me public.profiles := djt_private.require_active_member();
  bad record;
begin
  if items is null or jsonb_typeof(items) <> 'array' then
    raise exception 'El lote de publicación no es válido.' using errcode = '22023';
  end if;
  if jsonb_array_length(items) = 0 then
    return;
  end if;
  if jsonb_array_length(items) > 2000 then
    raise exception 'El lote de publicación es demasiado grande (máximo 2000 archivos).' using errcode = '22023';
  end if;
  if exists (select 1 from jsonb_array_elements(items) e where jsonb_typeof(e) <> 'object') then
    raise exception 'El lote de publicación no es válido.' using errcode = '22023';
  end if;

  select i.raw_folder into bad
    from djt_private.parse_publish_items(items) i
   where i.folder_id is null
      or not exists (select 1 from public.music_folders f
                      where f.id = i.folder_id and f.owner_id = me.id and f.enabled)
   limit 1;
  if found then
    raise exception 'Carpeta no autorizada: la carpeta % no existe, no es tuya o está desactivada.',
      coalesce(left(bad.raw_folder, 64), '(sin identificador)') using errcode = '42501';
  end if;

  select i.source_relative_path, i.bytes, i.raw_bytes into bad
    from djt_private.parse_publish_items(items) i
   where not djt_private.is_relative_path(i.source_relative_path)
      or char_length(i.file_name) > 1024 or i.bytes is null or i.bytes < 0
      or i.local_modified_at_ms < 0
   limit 1;
  if found then
    raise exception 'Archivo no válido en el lote: "%" (ruta relativa y tamaño obligatorios).',
      coalesce(left(bad.source_relative_path, 300), '') using errcode = '22023';
  end if;

  return query
  with input as (
    select distinct on (i.folder_id, i.source_relative_path) i.*
      from djt_private.parse_publish_items(items) i
     order by i.folder_id, i.source_relative_path, i.ord desc
  ),
  prior as (
    select t.id as track_id,
           (t.bytes is distinct from i.bytes
            or t.local_modified_at_ms is distinct from i.local_modified_at_ms) as changed
      from input i
      join public.tracks t on t.owner_id = me.id and t.folder_id = i.folder_id
                          and t.source_relative_path = i.source_relative_path
  ),
  stale_offers as (
    -- A changed file no longer matches the ticket its old offer carries.
    update public.file_offers o set available = false, updated_at = now()
      from prior p
     where p.changed and o.track_id = p.track_id and o.available
  ),
  up as (
    insert into public.tracks as t
           (owner_id, folder_id, source_relative_path, shared_subpath, file_name, title, genre,
            audio_format, bytes, local_modified_at_ms, catalog_visible, available,
            metadata_origin, index_revision)
    select me.id, i.folder_id, i.source_relative_path, i.shared_subpath, i.file_name, i.title,
           i.genre, i.audio_format, i.bytes, i.local_modified_at_ms, i.catalog_visible, true,
           'filename', p_revision
      from input i
    on conflict (owner_id, folder_id, source_relative_path) do update set
      shared_subpath = excluded.shared_subpath,
      file_name = excluded.file_name,
      genre = coalesce(excluded.genre, t.genre),
      audio_format = excluded.audio_format,
      catalog_visible = excluded.catalog_visible,
      available = true,
      index_revision = excluded.index_revision,
      updated_at = now(),
      -- New content: back to the file name until the owner's client reads the tags again.
      metadata_origin = case when t.bytes is distinct from excluded.bytes
                               or t.local_modified_at_ms is distinct from excluded.local_modified_at_ms
                             then 'filename' else t.metadata_origin end,
      title = case when t.bytes is distinct from excluded.bytes
                     or t.local_modified_at_ms is distinct from excluded.local_modified_at_ms
                     or t.title is null
                   then excluded.title else t.title end,
      blake3 = case when t.bytes is distinct from excluded.bytes
                      or t.local_modified_at_ms is distinct from excluded.local_modified_at_ms
                    then null else t.blake3 end,
      bytes = excluded.bytes,
      local_modified_at_ms = excluded.local_modified_at_ms
    returning t.id, t.folder_id, t.source_relative_path, t.bytes, t.local_modified_at_ms, t.genre
  )
  select u.id, u.folder_id, u.source_relative_path, u.bytes, u.local_modified_at_ms, u.genre,
         case when exists (select 1 from public.file_offers o
                            where o.track_id = u.id and o.owner_id = me.id and o.available)
                   and not coalesce((select p.changed from prior p where p.track_id = u.id), false)
              then 'ready' else 'cataloged' end
    from up u;
end
$$;

create or replace function public.update_folder_index_stats(
  target_folder uuid, p_discovered bigint default null, p_indexed bigint default null,
  p_ready bigint default null, p_state text default null, p_revision bigint default null)
returns void
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
begin
  if p_state is not null and p_state not in ('idle', 'preparing', 'scanning', 'cataloging', 'ready', 'error') then
    raise exception 'Estado de indexación no válido: %.', left(p_state, 40) using errcode = '22023';
  end if;
  if least(p_discovered, p_indexed, p_ready) < 0
     or greatest(p_discovered, p_indexed, p_ready) > 2147483647 then
    raise exception 'Estadísticas de carpeta no válidas.' using errcode = '22023';
  end if;
  update public.music_folders f
     set reported_file_count = coalesce(p_discovered, f.reported_file_count),
         indexed_file_count = coalesce(p_indexed, f.indexed_file_count),
         ready_file_count = coalesce(p_ready, f.ready_file_count),
         indexing_state = coalesce(p_state, f.indexing_state),
         index_revision = coalesce(p_revision, f.index_revision),
         last_local_update_at = now()
   where f.id = target_folder and f.owner_id = me.id and f.enabled;
  if not found then
    raise exception 'Carpeta no autorizada: la carpeta no existe, no es tuya o está desactivada.'
      using errcode = '42501';
  end if;
end
$$;

-- Catalogue refresh requests ---------------------------------------------------------------

-- Hands the caller's pending requests (and running ones abandoned for 15 minutes) to the
-- caller's computer.
create or replace function public.claim_catalog_refresh_requests()
returns table (request_id uuid, created_at timestamptz)
language plpgsql security definer
set search_path = pg_catalog, public
as $$
#variable_conflict use_column
declare
  me public.profiles := djt_private.require_active_member();
begin
  return query
  update public.catalog_refresh_requests r
     set status = 'running', claimed_at = now()
   where r.target_user_id = me.id
     and (r.status = 'pending' or (r.status = 'running' and r.claimed_at < now() - interval '15 minutes'))
  returning r.id, r.created_at;
end
$$;

create or replace function public.complete_catalog_refresh_request(
  p_request_id uuid, p_changed_files bigint default 0, p_failure_message text default null)
returns void
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
begin
  if p_changed_files < 0 then
    raise exception 'Número de cambios no válido.' using errcode = '22023';
  end if;
  update public.catalog_refresh_requests r
     set status = case when djt_private.clean(p_failure_message) is null then 'completed' else 'failed' end,
         changed_files = least(coalesce(p_changed_files, 0), 2147483647),
         failure_message = left(djt_private.clean(p_failure_message), 2000),
         completed_at = now()
   where r.id = p_request_id and r.target_user_id = me.id;
  if not found then
    raise exception 'Solicitud de actualización no encontrada.' using errcode = 'P0002';
  end if;
end
$$;

-- Tag enrichment -----------------------------------------------------------------------------

create or replace function public.enrich_catalog_metadata_batch(items jsonb)
returns integer
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
  changed integer;
begin
  if items is null or jsonb_typeof(items) <> 'array'
     or exists (select 1 from jsonb_array_elements(items) e where jsonb_typeof(e) <> 'object') then
    raise exception 'El lote de metadatos no es válido.' using errcode = '22023';
  end if;
  if jsonb_array_length(items) > 1000 then
    raise exception 'El lote de metadatos es demasiado grande (máximo 1000 archivos).' using errcode = '22023';
  end if;
  if exists (select 1 from jsonb_array_elements(items) e
              where djt_private.to_uuid(e ->> 'track_id') is null) then
    raise exception 'El lote de metadatos tiene un archivo sin identificador válido.' using errcode = '22023';
  end if;

  with input as (
    select distinct on (djt_private.to_uuid(e ->> 'track_id'))
           djt_private.to_uuid(e ->> 'track_id') as track_id,
           djt_private.json_bigint(e -> 'local_modified_at_ms') as modified,
           djt_private.json_text(e -> 'title', 1024) as title,
           djt_private.json_text(e -> 'artist', 1024) as artist,
           djt_private.json_text(e -> 'album', 1024) as album,
           djt_private.json_text(e -> 'version', 512) as version,
           djt_private.json_text(e -> 'genre', 128) as genre,
           djt_private.json_number(e -> 'bpm') as bpm,
           djt_private.json_text(e -> 'musical_key', 32) as musical_key,
           djt_private.json_bigint(e -> 'release_year') as release_year,
           djt_private.json_text(e -> 'metadata_comment', 4096) as comment,
           coalesce(djt_private.json_text(e -> 'metadata_origin', 64), 'scanned:unknown') as origin
      from jsonb_array_elements(items) with ordinality as a(e, ord)
     order by djt_private.to_uuid(e ->> 'track_id'), ord desc
  )
  update public.tracks t
     set title = coalesce(i.title, t.title),
         artist = i.artist,
         album = i.album,
         version = i.version,
         genre = coalesce(i.genre, t.genre),
         bpm = case when i.bpm >= 0 and i.bpm < 10000 then round(i.bpm, 2) end,
         musical_key = i.musical_key,
         release_year = case when i.release_year between 0 and 9999 then i.release_year::integer end,
         metadata_comment = i.comment,
         -- "filename" would make the track look untouched and be read again forever.
         metadata_origin = case when i.origin = 'filename' then 'scanned:filename' else i.origin end,
         updated_at = now()
    from input i
   where t.id = i.track_id and t.owner_id = me.id
     -- Tags read from an older version of the file are not applied to the new one.
     and (i.modified is null or t.local_modified_at_ms is not distinct from i.modified);
  get diagnostics changed = row_count;
  return changed;
end
$$;
