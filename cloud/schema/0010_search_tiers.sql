-- Search in relevance tiers, so that a page never has to rank every match.
--
-- Relevance is the tier of a track for the query (higher first), then newest first:
--   4  the name (title or file name) holds every query word
--   3  the artist holds every query word
--   2  the track belongs to one of the DJs named in the query (p_owner_ids)
--   1  the words are found across the other fields (version, genre, relative path) too
-- Each tier is read on its own in (created_at, id) order, from the tier's full-text index when
-- the tier is small or by walking the newest tracks when it is large; either way a page reads
-- about as many rows as it returns, also deep in the results. The cursor is
-- (relevance, created_at, id) as before.

alter table public.tracks
  add column name_vector tsvector generated always as (
    to_tsvector('simple'::regconfig, djt_private.search_norm(coalesce(title, '') || ' ' || file_name))) stored,
  add column artist_vector tsvector generated always as (
    to_tsvector('simple'::regconfig, djt_private.search_norm(artist))) stored;

create index tracks_name_vector on public.tracks using gin (name_vector)
  where available and catalog_visible;
create index tracks_artist_vector on public.tracks using gin (artist_vector)
  where available and catalog_visible;
create index tracks_catalog_owner_order on public.tracks (owner_id, created_at desc, id desc)
  where available and catalog_visible;

-- The ranking columns of the previous version are no longer read.
alter table public.tracks drop column name_norm, drop column artist_norm, drop column tag_norm;

drop function public.search_tracks_cursor_page(text, text, text, text, text, uuid[], numeric,
                                               timestamptz, uuid, integer);

-- Whether a track belongs to one tier and passes the filters. Plain SQL, so it is inlined into
-- the queries below and its conditions reach the indexes.
create or replace function djt_private.search_tier_matches(
  tier integer, query tsquery, owners uuid[], active_owners uuid[], genre_filter text,
  edit_filter text, format_filter text, year_filter text,
  owner_id uuid, name_vector tsvector, artist_vector tsvector, search_vector tsvector,
  genre text, version text, file_name text, audio_format text, shared_subpath text)
returns boolean
language sql stable
as $$
  -- array_position, not "= any": the owner list must never drive an index scan of its own.
  select array_position(active_owners, owner_id) is not null
     and case tier
           when 4 then name_vector @@ query
           when 3 then artist_vector @@ query and not (name_vector @@ query)
           when 2 then owner_id = any(owners)
                       and not coalesce(name_vector @@ query, false)
                       and not coalesce(artist_vector @@ query, false)
           when 1 then search_vector @@ query and not (name_vector @@ query)
                       and not (artist_vector @@ query) and not (owner_id = any(owners))
           else true   -- 0: no query at all, the newest tracks
         end
     and (genre_filter is null or lower(genre) = lower(genre_filter))
     and (edit_filter is null
          or strpos(' ' || djt_private.search_norm(coalesce(nullif(version, ''), file_name)) || ' ',
                    ' ' || edit_filter || ' ') > 0)
     and (format_filter is null or upper(audio_format) = format_filter)
     and (year_filter is null
          or strpos(' ' || regexp_replace(shared_subpath, '[^0-9]+', ' ', 'g') || ' ',
                    ' ' || year_filter || ' ') > 0)
$$;

-- How many tracks of one tier follow the cursor, counting up to a bound. Reads the tier's
-- full-text index as a bitmap, whatever the planner would guess about a LIMIT.
create or replace function djt_private.search_tier_count(
  tier integer, query tsquery, owners uuid[], active_owners uuid[], genre_filter text,
  edit_filter text, format_filter text, year_filter text, after_created timestamptz,
  after_id uuid, bound integer)
returns integer
language plpgsql stable
set search_path = pg_catalog, public
set plan_cache_mode = force_custom_plan
set enable_indexscan = off
set enable_seqscan = off
as $$
begin
  return (select count(*) from (
    select 1 from public.tracks t
     where t.available and t.catalog_visible
       and djt_private.search_tier_matches(tier, query, owners, active_owners, genre_filter,
             edit_filter, format_filter, year_filter, t.owner_id, t.name_vector, t.artist_vector,
             t.search_vector, t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath)
       and (after_created is null or (t.created_at, t.id) < (after_created, after_id))
     limit bound) x);
end
$$;

-- One tier's tracks after the cursor, newest first, as reply items. A sparse tier is read from
-- its full-text index and sorted; a dense one by walking the newest tracks, which finds a page
-- after reading about as many rows as the page holds divided by the tier's share.
create or replace function djt_private.search_tier_sparse(
  tier integer, query tsquery, owners uuid[], active_owners uuid[], genre_filter text,
  edit_filter text, format_filter text, year_filter text, after_created timestamptz,
  after_id uuid, wanted integer)
returns setof public.tracks
language plpgsql stable
set search_path = pg_catalog, public
set plan_cache_mode = force_custom_plan
set enable_indexscan = off
set enable_seqscan = off
as $$
begin
  return query
  select t.* from public.tracks t
   where t.available and t.catalog_visible
     and djt_private.search_tier_matches(tier, query, owners, active_owners, genre_filter,
           edit_filter, format_filter, year_filter, t.owner_id, t.name_vector, t.artist_vector,
           t.search_vector, t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath)
     and (after_created is null or (t.created_at, t.id) < (after_created, after_id))
   order by t.created_at desc, t.id desc
   limit wanted;
end
$$;

create or replace function djt_private.search_tier_dense(
  tier integer, query tsquery, owners uuid[], active_owners uuid[], genre_filter text,
  edit_filter text, format_filter text, year_filter text, after_created timestamptz,
  after_id uuid, wanted integer)
returns setof public.tracks
language plpgsql stable
set search_path = pg_catalog, public
set plan_cache_mode = force_custom_plan
set enable_bitmapscan = off
set enable_seqscan = off
as $$
begin
  return query
  select t.* from public.tracks t
   where t.available and t.catalog_visible
     and djt_private.search_tier_matches(tier, query, owners, active_owners, genre_filter,
           edit_filter, format_filter, year_filter, t.owner_id, t.name_vector, t.artist_vector,
           t.search_vector, t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath)
     and (after_created is null or (t.created_at, t.id) < (after_created, after_id))
   order by t.created_at desc, t.id desc
   limit wanted;
end
$$;

-- A tier with at least this many matches left is read by walking the newest tracks (3000;
-- the setting djt.search_dense_bound changes it, for tests).
create or replace function djt_private.search_dense_bound() returns integer
language sql stable
as $$
  select coalesce(nullif(current_setting('djt.search_dense_bound', true), '')::integer, 3000)
$$;

-- A track as a search reply item, with its tier as relevance.
create or replace function djt_private.search_item(t public.tracks, tier integer) returns jsonb
language sql immutable
as $$
  select jsonb_build_object(
           'id', t.id, 'owner_id', t.owner_id, 'folder_id', t.folder_id,
           'source_relative_path', t.source_relative_path, 'shared_subpath', t.shared_subpath,
           'file_name', t.file_name, 'title', t.title, 'artist', t.artist, 'album', t.album,
           'version', t.version, 'genre', t.genre, 'bpm', t.bpm, 'musical_key', t.musical_key,
           'release_year', t.release_year, 'audio_format', t.audio_format, 'bytes', t.bytes,
           'blake3', t.blake3, 'available', t.available, 'catalog_visible', t.catalog_visible,
           'metadata_origin', t.metadata_origin, 'created_at', t.created_at,
           'updated_at', t.updated_at, 'relevance', tier)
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
  query tsquery := djt_private.search_tsquery(djt_private.search_words(p_query));
  owners uuid[] := coalesce(p_owner_ids, '{}');
  active_owners uuid[];
  genre_filter text := djt_private.clean(p_genre);
  edit_filter text := nullif(djt_private.search_norm(p_edit_type), '');
  format_filter text := upper(djt_private.clean(p_media_format));
  year_filter text := djt_private.clean(p_folder_year);
  page_size integer := least(greatest(coalesce(p_limit, 100), 1), 500);
  tiers integer[];
  start_tier integer;
  tier_value integer;
  after_created timestamptz;
  after_id uuid;
  wanted integer;
  items jsonb := '[]';
  part jsonb;
  last jsonb;
begin
  if (p_cursor_created_at is null) <> (p_cursor_id is null)
     or (p_cursor_created_at is not null and p_cursor_relevance is null) then
    raise exception 'Cursor de búsqueda no válido.' using errcode = '22023';
  end if;
  if year_filter is not null and year_filter !~ '^[0-9]{4}$' then
    raise exception 'Año de carpeta no válido.' using errcode = '22023';
  end if;
  if cardinality(owners) > 500 then
    raise exception 'Demasiados DJs en la búsqueda.' using errcode = '22023';
  end if;

  select coalesce(array_agg(p.id), '{}') into active_owners
    from public.profiles p
   where p.status = 'active' and p.subscription_expires_at > now();

  tiers := case
    when query is null and cardinality(owners) = 0 then array[0]
    when query is null then array[2]
    when cardinality(owners) = 0 then array[4, 3, 1]
    else array[4, 3, 2, 1] end;
  start_tier := coalesce(p_cursor_relevance::integer, tiers[1]);

  -- Fill the page (plus one row to know whether more follow) tier by tier from the cursor.
  foreach tier_value in array tiers loop
    continue when tier_value > start_tier;
    after_created := case when tier_value = start_tier then p_cursor_created_at end;
    after_id := case when tier_value = start_tier then p_cursor_id end;
    wanted := page_size + 1 - jsonb_array_length(items);
    if tier_value = 0 or djt_private.search_tier_count(tier_value, query, owners, active_owners,
         genre_filter, edit_filter, format_filter, year_filter, after_created, after_id,
         djt_private.search_dense_bound()) >= djt_private.search_dense_bound() then
      select coalesce(jsonb_agg(djt_private.search_item(t, tier_value) order by t.created_at desc, t.id desc), '[]')
        into part
        from djt_private.search_tier_dense(tier_value, query, owners, active_owners, genre_filter,
               edit_filter, format_filter, year_filter, after_created, after_id, wanted) t;
    else
      select coalesce(jsonb_agg(djt_private.search_item(t, tier_value) order by t.created_at desc, t.id desc), '[]')
        into part
        from djt_private.search_tier_sparse(tier_value, query, owners, active_owners, genre_filter,
               edit_filter, format_filter, year_filter, after_created, after_id, wanted) t;
    end if;
    items := items || part;
    exit when jsonb_array_length(items) > page_size;
  end loop;

  if jsonb_array_length(items) > page_size then
    items := items - page_size;  -- the look-ahead row
    last := items -> (page_size - 1);
    return jsonb_build_object(
      'items', items, 'has_more', true,
      'next_cursor', jsonb_build_object('relevance', last -> 'relevance',
                                        'created_at', last -> 'created_at', 'id', last -> 'id'));
  end if;
  return jsonb_build_object('items', items, 'has_more', false, 'next_cursor', null);
end
$$;

revoke execute on function public.search_tracks_cursor_page(text, text, text, text, text, uuid[],
  numeric, timestamptz, uuid, integer) from public, anon;
grant execute on function public.search_tracks_cursor_page(text, text, text, text, text, uuid[],
  numeric, timestamptz, uuid, integer) to authenticated, service_role;

revoke all on function
  djt_private.search_tier_matches(integer, tsquery, uuid[], uuid[], text, text, text, text, uuid,
    tsvector, tsvector, tsvector, text, text, text, text, text),
  djt_private.search_tier_count(integer, tsquery, uuid[], uuid[], text, text, text, text,
    timestamptz, uuid, integer),
  djt_private.search_tier_sparse(integer, tsquery, uuid[], uuid[], text, text, text, text,
    timestamptz, uuid, integer),
  djt_private.search_tier_dense(integer, tsquery, uuid[], uuid[], text, text, text, text,
    timestamptz, uuid, integer),
  djt_private.search_dense_bound(), djt_private.search_item(public.tracks, integer)
  from public;
