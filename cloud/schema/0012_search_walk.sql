-- Choosing how to read a search tier without asking the full-text index first. Building the
-- index's bitmap for a common word (tens of thousands of matches) costs more than the whole
-- page, while walking the newest tracks for a rare word reads the whole catalogue. The share of
-- tracks a tier matches decides: walking finds a page after about wanted / share rows, the
-- index reads share x catalogue entries; the smaller wins. The share comes from the column
-- statistics of the tier's text (ANALYZE keeps the most common words and their frequencies);
-- without statistics, a first window of newest tracks measures it:
--   - the window fills the page: done;
--   - the window holds no match: the tier is rare, read it from its full-text index;
--   - some matches: walk on when that reads fewer rows than the tier is expected to match,
--     otherwise read the index.

drop function if exists djt_private.search_tier_count(integer, tsquery, uuid[], uuid[], text, text, text,
  text, timestamptz, uuid, integer);

-- The tier's tracks within the `window_rows` newest tracks after the cursor.
create or replace function djt_private.search_tier_walk(
  tier integer, query tsquery, owners uuid[], active_owners uuid[], genre_filter text,
  edit_filter text, format_filter text, year_filter text, after_created timestamptz,
  after_id uuid, wanted integer, window_rows integer)
returns setof public.tracks
language plpgsql stable
set search_path = pg_catalog, public
set plan_cache_mode = force_custom_plan
set enable_bitmapscan = off
set enable_seqscan = off
as $$
begin
  return query
  select t.* from (
    select w.* from public.tracks w
     where w.available and w.catalog_visible
       and (after_created is null or (w.created_at, w.id) < (after_created, after_id))
     order by w.created_at desc, w.id desc
     limit window_rows) t
   where djt_private.search_tier_matches(tier, query, owners, active_owners, genre_filter,
           edit_filter, format_filter, year_filter, t.owner_id, t.name_vector, t.artist_vector,
           t.search_vector, t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath)
   order by t.created_at desc, t.id desc
   limit wanted;
end
$$;

-- Whether at least `window_rows` catalogue tracks follow the cursor (a walk that stopped short
-- of its window has seen every remaining track).
create or replace function djt_private.search_window_full(
  after_created timestamptz, after_id uuid, window_rows integer)
returns boolean
language sql stable
set search_path = pg_catalog, public
as $$
  select count(*) = window_rows from (
    select 1 from public.tracks w
     where w.available and w.catalog_visible
       and (after_created is null or (w.created_at, w.id) < (after_created, after_id))
     order by w.created_at desc, w.id desc
     limit window_rows) x
$$;

-- The share of catalogue tracks whose `column_name` text holds every word (as a word prefix),
-- from the column's statistics: the frequencies of matching common words multiplied, a word
-- missing from the common list counting as half the least common one. Null without statistics.
create or replace function djt_private.search_share(column_name text, words text[]) returns real
language plpgsql stable
set search_path = pg_catalog
as $$
declare
  elems text[];
  freqs real[];
  least_freq real;
  share real := 1;
  word_share real;
  w text;
begin
  select s.most_common_elems::text::text[], s.most_common_elem_freqs
    into elems, freqs
    from pg_stats s
   where s.schemaname = 'public' and s.tablename = 'tracks' and s.attname = column_name;
  if elems is null or freqs is null or cardinality(words) = 0 then
    return null;
  end if;
  -- The frequency list ends with the minimum, the maximum and the null share.
  least_freq := freqs[cardinality(freqs) - 2];
  foreach w in array words loop
    select sum(freqs[i]) into word_share
      from generate_subscripts(elems, 1) i
     where starts_with(elems[i], w);
    share := share * least(coalesce(word_share, least_freq / 2), 1);
  end loop;
  return share;
end
$$;

-- One tier, read the cheaper way (see above), as reply items.
create or replace function djt_private.search_tier_items(
  tier integer, words text[], query tsquery, owners uuid[], active_owners uuid[],
  genre_filter text, edit_filter text, format_filter text, year_filter text,
  after_created timestamptz, after_id uuid, wanted integer)
returns jsonb
language plpgsql stable
set search_path = pg_catalog, public
as $$
declare
  -- 2000 rows; the setting djt.search_window changes it, for tests.
  first_window constant integer := coalesce(nullif(current_setting('djt.search_window', true), '')::integer, 2000);
  longest_walk constant integer := 200000;
  found_rows integer;
  catalogue real;
  walk_rows integer;
  share real;
  items jsonb;
begin
  select greatest(c.reltuples, 1) into catalogue from pg_class c where c.oid = 'public.tracks'::regclass;
  share := djt_private.search_share(
    case tier when 4 then 'name_vector' when 3 then 'artist_vector' when 1 then 'search_vector' end,
    words);
  if share is not null then
    if share * catalogue <= wanted / greatest(share, 1e-9) then
      -- Rare: the index's few entries, sorted.
      select coalesce(jsonb_agg(djt_private.search_item(t, tier) order by t.created_at desc, t.id desc), '[]')
        into items
        from djt_private.search_tier_sparse(tier, query, owners, active_owners, genre_filter,
               edit_filter, format_filter, year_filter, after_created, after_id, wanted) t;
      return items;
    end if;
    -- Common: walk twice the expected distance; a shortfall (filters, skew) falls through.
    walk_rows := least(ceil(wanted / share * 2), longest_walk);
    select coalesce(jsonb_agg(djt_private.search_item(t, tier) order by t.created_at desc, t.id desc), '[]')
      into items
      from djt_private.search_tier_walk(tier, query, owners, active_owners, genre_filter,
             edit_filter, format_filter, year_filter, after_created, after_id, wanted, walk_rows) t;
    if jsonb_array_length(items) >= wanted
       or not djt_private.search_window_full(after_created, after_id, walk_rows) then
      return items;
    end if;
    select coalesce(jsonb_agg(djt_private.search_item(t, tier) order by t.created_at desc, t.id desc), '[]')
      into items
      from djt_private.search_tier_sparse(tier, query, owners, active_owners, genre_filter,
             edit_filter, format_filter, year_filter, after_created, after_id, wanted) t;
    return items;
  end if;

  select coalesce(jsonb_agg(djt_private.search_item(t, tier) order by t.created_at desc, t.id desc), '[]')
    into items
    from djt_private.search_tier_walk(tier, query, owners, active_owners, genre_filter, edit_filter,
           format_filter, year_filter, after_created, after_id, wanted,
           case when tier = 0 then longest_walk * 50 else first_window end) t;
  found_rows := jsonb_array_length(items);
  if tier = 0 or found_rows >= wanted
     or not djt_private.search_window_full(after_created, after_id, first_window) then
    return items;
  end if;

  if found_rows > 0 then
    walk_rows := ceil(wanted::numeric * first_window / found_rows * 1.5);
    -- Walk on while that reads fewer rows than the tier is expected to match.
    if walk_rows <= longest_walk and walk_rows <= found_rows::real / first_window * catalogue then
      select coalesce(jsonb_agg(djt_private.search_item(t, tier) order by t.created_at desc, t.id desc), '[]')
        into items
        from djt_private.search_tier_walk(tier, query, owners, active_owners, genre_filter,
               edit_filter, format_filter, year_filter, after_created, after_id, wanted, walk_rows) t;
      if jsonb_array_length(items) >= wanted
         or not djt_private.search_window_full(after_created, after_id, walk_rows) then
        return items;
      end if;
    end if;
  end if;

  select coalesce(jsonb_agg(djt_private.search_item(t, tier) order by t.created_at desc, t.id desc), '[]')
    into items
    from djt_private.search_tier_sparse(tier, query, owners, active_owners, genre_filter,
           edit_filter, format_filter, year_filter, after_created, after_id, wanted) t;
  return items;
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
  items jsonb := '[]';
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
    items := items || djt_private.search_tier_items(tier_value, words, query, owners, active_owners,
      genre_filter, edit_filter, format_filter, year_filter, after_created, after_id,
      page_size + 1 - jsonb_array_length(items));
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

drop function if exists djt_private.search_tier_dense(integer, tsquery, uuid[], uuid[], text, text, text,
  text, timestamptz, uuid, integer);
drop function if exists djt_private.search_dense_bound();

revoke all on function
  djt_private.search_tier_walk(integer, tsquery, uuid[], uuid[], text, text, text, text,
    timestamptz, uuid, integer, integer),
  djt_private.search_window_full(timestamptz, uuid, integer),
  djt_private.search_tier_items(integer, text[], tsquery, uuid[], uuid[], text, text, text, text,
    timestamptz, uuid, integer),
  djt_private.search_share(text, text[])
  from public;
