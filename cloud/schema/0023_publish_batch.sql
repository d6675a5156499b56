-- Publishing a batch, the same rows and answers at less cost:
-- - The items were parsed from the JSON twice, once for the checks and once for the rows
--   (about 20 us a file each time: paths split by regular expressions, numbers and
--   identifiers checked). They are parsed once, into an array the two statements read.
-- - Re-publishing: each answer row found its file's earlier state by scanning the whole
--   batch's list of earlier states (a correlated subquery over a CTE), so a batch of files
--   already published and offered made n x n comparisons: 2000 such files took 490-710 ms,
--   against 365-485 ms with the lookup as a join.

-- One parsed item, as djt_private.parse_publish_items returns it.
create type djt_private.publish_item as (
  ord bigint, folder_id uuid, raw_folder text, source_relative_path text, shared_subpath text,
  file_name text, title text, genre text, audio_format text, bytes bigint,
  local_modified_at_ms bigint, catalog_visible boolean, raw_bytes jsonb);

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
  parsed djt_private.publish_item[];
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
  parsed := array(select row(i.*)::djt_private.publish_item
                    from djt_private.parse_publish_items(items) i);

  -- One pass over the items finds the first bad folder and the first bad file. Each item's
  -- verdict is worked out once (offset 0 keeps the subquery apart): referenced from several
  -- aggregates, the parsed fields were otherwise parsed again for every reference.
  select (array_agg(v.raw_folder order by v.ord) filter (where v.folder_refused))[1] as folder,
         bool_or(v.folder_refused) as folder_refused,
         (array_agg(v.source_relative_path order by v.ord) filter (where v.file_refused))[1] as path,
         bool_or(v.file_refused) as file_refused
    into bad
    from (select i.ord, i.raw_folder, i.source_relative_path,
                 i.folder_id is null or f.id is null as folder_refused,
                 not djt_private.is_relative_path(i.source_relative_path)
                   or char_length(i.file_name) > 1024 or i.bytes is null or i.bytes < 0
                   or i.local_modified_at_ms < 0 as file_refused
            from unnest(parsed) i
            left join public.music_folders f on f.id = i.folder_id and f.owner_id = me.id and f.enabled
          offset 0) v;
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
      from unnest(parsed) i
     order by i.folder_id, i.source_relative_path, i.ord desc
  ),
  prior as (
    select t.id as track_id,
           djt_private.content_changed(t.bytes, t.local_modified_at_ms, t.is_downloaded_copy,
                                       i.bytes, i.local_modified_at_ms) as changed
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
      metadata_origin = case when djt_private.content_changed(t.bytes, t.local_modified_at_ms, t.is_downloaded_copy,
                                                              excluded.bytes, excluded.local_modified_at_ms)
                             then 'filename' else t.metadata_origin end,
      title = case when djt_private.content_changed(t.bytes, t.local_modified_at_ms, t.is_downloaded_copy,
                                                    excluded.bytes, excluded.local_modified_at_ms)
                     or t.title is null
                   then excluded.title else t.title end,
      blake3 = case when djt_private.content_changed(t.bytes, t.local_modified_at_ms, t.is_downloaded_copy,
                                                     excluded.bytes, excluded.local_modified_at_ms)
                    then null else t.blake3 end,
      bytes = excluded.bytes,
      local_modified_at_ms = excluded.local_modified_at_ms
    returning t.id, t.folder_id, t.source_relative_path, t.bytes, t.local_modified_at_ms, t.genre
  )
  select u.id, u.folder_id, u.source_relative_path, u.bytes, u.local_modified_at_ms, u.genre,
         case when exists (select 1 from public.file_offers o
                            where o.track_id = u.id and o.owner_id = me.id and o.available)
                   and not coalesce(p.changed, false)
              then 'ready' else 'cataloged' end
    from up u
    left join prior p on p.track_id = u.id;
end
$$;
