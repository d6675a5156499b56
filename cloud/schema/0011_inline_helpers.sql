-- The small text and JSON helpers run once per row of every publish, search and generated
-- column. Without a SET clause PostgreSQL inlines SQL functions into the calling query instead
-- of running a function call per row; their bodies use only pg_catalog built-ins (always
-- searched first) and schema-qualified names, so they need no search_path of their own.

create or replace function public.djt_fold(value text) returns text
language sql immutable parallel safe strict
as $$
  select pg_catalog.lower(extensions.unaccent('extensions.unaccent'::regdictionary, value))
$$;

create or replace function djt_private.search_norm(value text) returns text
language sql immutable parallel safe
as $$
  select pg_catalog.btrim(pg_catalog.regexp_replace(public.djt_fold(coalesce(value, '')), '[^[:alnum:]]+', ' ', 'g'))
$$;

create or replace function djt_private.clean(value text) returns text
language sql immutable
as $$
  select nullif(pg_catalog.btrim(value, E' \t\r\n'), '')
$$;

create or replace function djt_private.to_uuid(value text) returns uuid
language sql immutable
as $$
  select case when value ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
              then value::uuid end
$$;

create or replace function djt_private.json_bigint(value jsonb) returns bigint
language sql immutable
as $$
  -- Nested cases: a condition is only evaluated once the ones before it held.
  select case pg_catalog.jsonb_typeof(value)
    when 'number' then
      case when abs((value::text)::numeric) < 9e18 then
        case when (value::text)::numeric = trunc((value::text)::numeric)
             then (value::text)::numeric::bigint end end
    when 'string' then
      case when value #>> '{}' ~ '^\s*-?[0-9]{1,18}\s*$' then pg_catalog.btrim(value #>> '{}')::bigint end
  end
$$;

create or replace function djt_private.json_number(value jsonb) returns numeric
language sql immutable
as $$
  select case pg_catalog.jsonb_typeof(value)
    when 'number' then
      case when abs((value::text)::numeric) < 1e15 then (value::text)::numeric end
    when 'string' then
      case when value #>> '{}' ~ '^\s*-?[0-9]{1,12}(\.[0-9]{1,6})?\s*$'
           then pg_catalog.btrim(value #>> '{}')::numeric end
  end
$$;

create or replace function djt_private.json_text(value jsonb, max_length integer) returns text
language sql immutable
as $$
  select pg_catalog.left(djt_private.clean(case when pg_catalog.jsonb_typeof(value) in ('string', 'number')
                                               then value #>> '{}' end), max_length)
$$;

create or replace function djt_private.is_relative_path(value text) returns boolean
language sql immutable
as $$
  select value is not null and pg_catalog.char_length(value) between 1 and 4096
     and value !~ '(^|/)\.{0,2}(/|$)' and pg_catalog.strpos(value, E'\\') = 0
     and value !~ '[\x01-\x1f]'
$$;

create or replace function djt_private.parse_publish_items(items jsonb)
returns table (ord bigint, folder_id uuid, raw_folder text, source_relative_path text,
               shared_subpath text, file_name text, title text, genre text, audio_format text,
               bytes bigint, local_modified_at_ms bigint, catalog_visible boolean, raw_bytes jsonb)
language sql immutable
as $$
  select a.ord,
         djt_private.to_uuid(a.e ->> 'folder_id'),
         a.e ->> 'folder_id',
         p.path,
         coalesce(substring(p.path from '^(.*)/[^/]*$'), ''),
         p.name,
         coalesce(nullif(substring(p.name from '^(.+)\.[^.]*$'), ''), p.name),
         djt_private.json_text(a.e -> 'genre', 128),
         pg_catalog.upper(djt_private.json_text(a.e -> 'audio_format', 16)),
         djt_private.json_bigint(a.e -> 'bytes'),
         coalesce(djt_private.json_bigint(a.e -> 'local_modified_at_ms'), 0),
         coalesce(case when pg_catalog.jsonb_typeof(a.e -> 'catalog_visible') = 'boolean'
                       then (a.e ->> 'catalog_visible')::boolean end, true),
         a.e -> 'bytes'
    from pg_catalog.jsonb_array_elements(items) with ordinality as a(e, ord)
    cross join lateral (
      select a.e ->> 'source_relative_path' as path,
             substring(a.e ->> 'source_relative_path' from '([^/]*)$') as name) p
$$;

-- Publishing parses its items twice (checks, then the upsert) instead of three times.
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

  -- One pass over the items finds the first bad folder and the first bad file.
  select (array_agg(i.raw_folder order by i.ord) filter (where i.folder_id is null or f.id is null))[1] as folder,
         bool_or(i.folder_id is null or f.id is null) as folder_refused,
         (array_agg(i.source_relative_path order by i.ord) filter (
            where not djt_private.is_relative_path(i.source_relative_path)
               or char_length(i.file_name) > 1024 or i.bytes is null or i.bytes < 0
               or i.local_modified_at_ms < 0))[1] as path,
         bool_or(not djt_private.is_relative_path(i.source_relative_path)
                 or char_length(i.file_name) > 1024 or i.bytes is null or i.bytes < 0
                 or i.local_modified_at_ms < 0) as file_refused
    into bad
    from djt_private.parse_publish_items(items) i
    left join public.music_folders f on f.id = i.folder_id and f.owner_id = me.id and f.enabled;
  if bad.folder_refused then
    raise exception 'Carpeta no autorizada: la carpeta % no existe, no es tuya o está desactivada.',
      coalesce(left(bad.folder, 64), '(sin identificador)') using errcode = '42501';
  end if;
  if bad.file_refused then
    raise exception 'Archivo no válido en el lote: "%" (ruta relativa y tamaño obligatorios).',
      coalesce(left(bad.path, 300), '') using errcode = '22023';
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

drop index public.tracks_catalog_genre;  -- genre filters compare lower(genre); never used

-- Foreign keys that cascade or clear need an index on the referencing side, or deleting a
-- member (or a track) scans whole tables once per deleted row.
create index if not exists tracks_source_track on public.tracks (source_track_id)
  where source_track_id is not null;
create index if not exists messages_sender on public.messages (sender_id);
create index if not exists direct_messages_sender on public.direct_messages (sender_id);
create index if not exists group_members_user_all on public.group_members (user_id);
create index if not exists catalog_refresh_requests_requested_by on public.catalog_refresh_requests (requested_by)
  where requested_by is not null;
