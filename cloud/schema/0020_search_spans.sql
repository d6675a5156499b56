-- Search at a steady request rate: the same rows and replies, at a fraction of the CPU.
--
-- Measured under load, most of a search's time went to three things that find no row:
-- 1. JIT compilation. The week-by-week read is costed for every week of the catalogue when
--    each week is expected to hold a row or two (a word under a filter), which passes
--    jit_above_cost; compiling then took 40-50 ms of a query that runs in 5. Nothing in a
--    search runs long enough for JIT to pay back.
-- 2. The reply's JSON. Every tier built jsonb items (jsonb_build_object sorts each item's keys,
--    jsonb_agg copies them again), the page concatenated, measured and cut them, and the
--    gateway then wrote the jsonb out as text. The tiers now hand back rows, and the page
--    builds its reply once, as json text, from exactly the rows it returns: the same items,
--    keys and values as before (as jsonb, the very same value). Reading that text back into
--    jsonb alone cost a third of a search, so the reply is json.
-- 3. One heap read, sort and query per week. After three single weeks, weeks are now read in
--    spans that double (2, 4, 8, ... weeks, newest first): a span's weeks are one index scan
--    each, as before, their matches read and sorted together before the next span is read,
--    so the order and the early stop are those of the week-by-week read while a sparse tier
--    (a word under a filter holds a row or two a week) takes a handful of reads instead of one
--    per week. (One query for the span, its weeks joined with "|", made the index test every
--    week's lists against every week's terms.) The read is planned once per connection: its
--    shape is fixed by its settings, so a custom plan per call (a few milliseconds for the
--    index's large expression) bought nothing.

-- A tier's tracks after the cursor from the token index, week by week for three weeks and
-- then in spans that double (`week_queries` holds one query per week, newest first: weeks 1,
-- 2 and 3, then 4-5, 6-9, 10-17, ...); stops reading spans once `wanted` rows are out. A span
-- is one index scan per week (each an intersection of that week's short lists) whose matches
-- are read, and sorted, together. The single weeks first keep a tier of a few dozen rows a
-- week, which fills a page in two or three weeks, from reading further than it must.
create or replace function djt_private.search_tier_spans(
  tier integer, query tsquery, owners uuid[], active_owners uuid[],
  genre_filter text, edit_filter text, format_filter text, year_filter text,
  week_queries tsquery[], after_created timestamptz, after_id uuid, wanted integer)
returns setof public.tracks
language plpgsql stable
set search_path = pg_catalog, public
set plan_cache_mode = force_generic_plan
set enable_indexscan = off
set enable_seqscan = off
set enable_hashjoin = off
set enable_mergejoin = off
as $$
begin
  return query
  select x.* from (
    select case when k < 3 then k + 1 else (1 << (k - 2)) + 2 end as lo,
           case when k < 3 then k + 1 else (1 << (k - 1)) + 1 end as hi
      from pg_catalog.generate_series(0, 31) k) s
   cross join lateral (
     -- The span's candidates apart (offset 0) and without the catalogue's own conditions,
     -- which every partial index of the catalogue answers: only this index can find them.
     select c.* from (
       select t.* from public.tracks t
        where djt_private.search_buckets(t.created_at, t.name_vector, t.artist_vector, t.search_vector,
                t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath)
              @@ any (week_queries[s.lo : least(s.hi, cardinality(week_queries))])
          and (after_created is null or (t.created_at, t.id) < (after_created, after_id))
       offset 0) c
      where c.available and c.catalog_visible
        and djt_private.search_tier_matches(tier, query, owners, active_owners, genre_filter,
              edit_filter, format_filter, year_filter, c.owner_id, c.name_vector, c.artist_vector,
              c.search_vector, c.genre, c.version, c.file_name, c.audio_format, c.shared_subpath)
      order by c.created_at desc, c.id desc
      limit wanted) x
   where s.lo <= cardinality(week_queries)
   limit wanted;
end
$$;

-- A tier's tracks read through the token index from the cursor's week (or the newest track's)
-- down to the oldest track's, newest first. One week's query is the tier's words as prefixes
-- behind the week (search_norm words, letters and digits of at most 200 characters: never a
-- quote, a "#" or a token cut at 500) and the filters' tokens behind the week, or the week
-- alone, as 0019 built it; "#" stands for the week in the template.
create or replace function djt_private.search_weeks_rows(
  tier integer, words text[], query tsquery, owners uuid[], active_owners uuid[],
  genre_filter text, edit_filter text, format_filter text, year_filter text, facets text[],
  after_created timestamptz, after_id uuid, wanted integer)
returns public.tracks[]
language plpgsql stable
set search_path = pg_catalog, public
as $$
declare
  kind text := case tier when 4 then 'n' when 3 then 'a' when 1 then 's' end;
  newest timestamptz := after_created;
  oldest timestamptz;
  template text;
  week_queries tsquery[];
  found public.tracks[];
begin
  if newest is null then
    select t.created_at into newest from public.tracks t
     where t.available and t.catalog_visible order by t.created_at desc, t.id desc limit 1;
  end if;
  select t.created_at into oldest from public.tracks t
   where t.available and t.catalog_visible order by t.created_at, t.id limit 1;
  if newest is null or oldest is null then
    return '{}';
  end if;
  template := array_to_string(
    case when kind is not null and cardinality(words) > 0
         then array(select '''#' || kind || w || ''':*' from unnest(words) w)
         when coalesce(cardinality(facets), 0) = 0 then array['''w#''']
    end || array(select '''#' || f || '''' from unnest(facets) f), ' & ');
  select coalesce(array_agg(replace(template, '#', k::text)::tsquery order by k desc), '{}')
    into week_queries
    from generate_series(djt_private.search_week(oldest), djt_private.search_week(newest)) k;
  select coalesce(array_agg(t order by t.created_at desc, t.id desc), '{}')
    into found
    from djt_private.search_tier_spans(tier, query, owners, active_owners, genre_filter,
           edit_filter, format_filter, year_filter, week_queries, after_created, after_id, wanted) t;
  return found;
end
$$;

-- search_tier_items as rows: the same choice of read for each tier (see 0019), the tracks
-- newest first.
create or replace function djt_private.search_tier_rows(
  tier integer, words text[], query tsquery, owners uuid[], active_owners uuid[],
  genre_filter text, edit_filter text, format_filter text, year_filter text, facets text[],
  after_created timestamptz, after_id uuid, wanted integer)
returns public.tracks[]
language plpgsql stable
set search_path = pg_catalog, public
as $$
declare
  -- 2000 rows; the setting djt.search_window changes it, for tests.
  first_window constant integer := coalesce(nullif(current_setting('djt.search_window', true), '')::integer, 2000);
  -- For tests: 'weeks' reads every tier with words or filters week by week.
  forced constant text := nullif(current_setting('djt.search_read', true), '');
  longest_walk constant integer := 200000;
  -- A walk longer than this costs more than reading the weeks a page needs.
  shortest_weeks constant integer := 2500;
  facet_query tsquery := djt_private.search_facet_query(facets);
  catalogue real;
  word_shares record;
  facet_shares record;
  estimate real;
  bound real;
  lead_query tsquery;
  lead_is_facet boolean := false;
  walk_rows integer;
  found public.tracks[];
begin
  if tier = 0 and facet_query is null then
    -- No words, no filters: the newest tracks.
    select coalesce(array_agg(t order by t.created_at desc, t.id desc), '{}')
      into found
      from djt_private.search_tier_walk(tier, query, owners, active_owners, genre_filter, edit_filter,
             format_filter, year_filter, after_created, after_id, wanted, longest_walk * 50) t;
    return found;
  end if;
  if forced = 'weeks' and tier <> 2 then
    return djt_private.search_weeks_rows(tier, words, query, owners, active_owners, genre_filter,
             edit_filter, format_filter, year_filter, facets, after_created, after_id, wanted);
  end if;

  select greatest(c.reltuples, 1) into catalogue from pg_class c where c.oid = 'public.tracks'::regclass;
  if tier in (4, 3, 1) then
    word_shares := djt_private.search_shares('tracks',
      case tier when 4 then 'name_vector' when 3 then 'artist_vector' else 'search_vector' end, words, true);
    estimate := word_shares.estimate;
    bound := word_shares.bound;
    if word_shares.rarest is not null then
      lead_query := ('''' || word_shares.rarest || ''':*')::tsquery;  -- search_norm words: letters and digits
    end if;
  elsif tier = 2 then
    estimate := djt_private.search_owner_share(owners);
    bound := estimate;
  else
    estimate := 1;
    bound := 1;
  end if;
  if facet_query is not null and estimate is not null then
    facet_shares := djt_private.search_shares('tracks_search_buckets', 'search_buckets', facets, false);
    estimate := estimate * facet_shares.estimate;
    if facet_shares.rarest is not null and (facet_shares.bound < bound or tier = 0) then
      bound := least(bound, facet_shares.bound);
      lead_query := ('''' || facet_shares.rarest || '''')::tsquery;
      lead_is_facet := true;
    end if;
  end if;

  if estimate is not null then
    bound := greatest(bound, 1e-9);
    if bound * catalogue <= 2 * wanted then
      -- Even at its largest the tier holds about a page: read it through the rarest term
      -- (or, for DJs without filters, the owners' entries).
      if lead_query is not null then
        select coalesce(array_agg(t order by t.created_at desc, t.id desc), '{}')
          into found
          from djt_private.search_tier_lead(tier, query, owners, active_owners, genre_filter,
                 edit_filter, format_filter, year_filter, lead_query, lead_is_facet,
                 after_created, after_id, wanted) t;
        return found;
      end if;
      select coalesce(array_agg(t order by t.created_at desc, t.id desc), '{}')
        into found
        from djt_private.search_tier_sparse(tier, query, owners, active_owners, genre_filter,
               edit_filter, format_filter, year_filter, facet_query, after_created, after_id, wanted) t;
      return found;
    end if;
    -- Walk as far as a page needs at the largest share: a common tier ends here.
    walk_rows := least(ceil(wanted / bound * 1.2), longest_walk);
    if walk_rows > shortest_weeks and tier <> 2 then
      return djt_private.search_weeks_rows(tier, words, query, owners, active_owners, genre_filter,
               edit_filter, format_filter, year_filter, facets, after_created, after_id, wanted);
    end if;
  else
    walk_rows := first_window;
  end if;

  if tier = 2 and cardinality(owners) * wanted <= walk_rows then
    select coalesce(array_agg(t order by t.created_at desc, t.id desc), '{}')
      into found
      from djt_private.search_tier_by_owner(tier, query, owners, active_owners, genre_filter,
             edit_filter, format_filter, year_filter, after_created, after_id, wanted) t;
    return found;
  end if;

  select coalesce(array_agg(t order by t.created_at desc, t.id desc), '{}')
    into found
    from djt_private.search_tier_walk(tier, query, owners, active_owners, genre_filter, edit_filter,
           format_filter, year_filter, after_created, after_id, wanted, walk_rows) t;
  if cardinality(found) >= wanted or not djt_private.search_window_full(after_created, after_id, walk_rows) then
    return found;
  end if;

  if cardinality(found) > 0 and tier <> 2 then
    return djt_private.search_weeks_rows(tier, words, query, owners, active_owners, genre_filter,
             edit_filter, format_filter, year_filter, facets, after_created, after_id, wanted);
  end if;
  select coalesce(array_agg(t order by t.created_at desc, t.id desc), '{}')
    into found
    from djt_private.search_tier_sparse(tier, query, owners, active_owners, genre_filter,
           edit_filter, format_filter, year_filter, facet_query, after_created, after_id, wanted) t;
  return found;
end
$$;

-- As before (0017), with the tiers' rows gathered and the reply built once from the page's
-- rows, as json. JIT is off for the whole call and what it calls (see above).
drop function public.search_tracks_cursor_page(text, text, text, text, text, uuid[], numeric,
  timestamptz, uuid, integer);
create function public.search_tracks_cursor_page(
  p_query text default null, p_genre text default null, p_edit_type text default null,
  p_media_format text default null, p_folder_year text default null,
  p_owner_ids uuid[] default null, p_cursor_relevance numeric default null,
  p_cursor_created_at timestamptz default null, p_cursor_id uuid default null,
  p_limit integer default 100)
returns json
language plpgsql stable security definer
set search_path = pg_catalog, public
set jit = off
as $$
declare
  me public.profiles := djt_private.require_active_member();
  words text[] := djt_private.search_words(p_query);
  query tsquery := djt_private.search_tsquery(words);
  owners uuid[] := coalesce(p_owner_ids, '{}');
  active_owners uuid[];
  genre_filter text := djt_private.clean(p_genre);
  edit_filter text := nullif(djt_private.search_norm(p_edit_type), '');
  format_filter text := upper(djt_private.clean(p_media_format));
  year_filter text := djt_private.clean(p_folder_year);
  facets text[];
  page_size integer := least(greatest(coalesce(p_limit, 100), 1), 500);
  tiers integer[];
  start_tier integer;
  tier_value integer;
  after_created timestamptz;
  after_id uuid;
  found public.tracks[];
  page public.tracks[] := '{}';
  page_tiers integer[] := '{}';
  has_more boolean;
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
  facets := djt_private.search_facet_tokens(genre_filter, edit_filter, format_filter, year_filter);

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
    found := djt_private.search_tier_rows(tier_value, words, query, owners, active_owners,
      genre_filter, edit_filter, format_filter, year_filter, facets, after_created, after_id,
      page_size + 1 - cardinality(page));
    page := page || found;
    page_tiers := page_tiers || array_fill(tier_value, array[cardinality(found)]);
    exit when cardinality(page) > page_size;
  end loop;

  has_more := cardinality(page) > page_size;
  if has_more then
    page := page[1:page_size];  -- without the look-ahead row
  end if;
  return (
    select json_build_object(
             'items', coalesce(json_agg(json_build_object(
                 'id', t.id, 'owner_id', t.owner_id, 'folder_id', t.folder_id,
                 'source_relative_path', t.source_relative_path, 'shared_subpath', t.shared_subpath,
                 'file_name', t.file_name, 'title', t.title, 'artist', t.artist, 'album', t.album,
                 'version', t.version, 'genre', t.genre, 'bpm', t.bpm, 'musical_key', t.musical_key,
                 'release_year', t.release_year, 'audio_format', t.audio_format, 'bytes', t.bytes,
                 'blake3', t.blake3, 'available', t.available, 'catalog_visible', t.catalog_visible,
                 'metadata_origin', t.metadata_origin, 'created_at', t.created_at,
                 'updated_at', t.updated_at, 'relevance', page_tiers[t.ordinality])
               order by t.ordinality), '[]'),
             'has_more', has_more,
             'next_cursor', case when has_more then json_build_object(
               'relevance', page_tiers[page_size], 'created_at', (page[page_size]).created_at,
               'id', (page[page_size]).id) end)
      from unnest(page) with ordinality t);
end
$$;

revoke execute on function public.search_tracks_cursor_page(text, text, text, text, text, uuid[],
  numeric, timestamptz, uuid, integer) from public, anon;
grant execute on function public.search_tracks_cursor_page(text, text, text, text, text, uuid[],
  numeric, timestamptz, uuid, integer) to authenticated, service_role;

revoke all on function
  djt_private.search_tier_spans(integer, tsquery, uuid[], uuid[], text, text, text, text, tsquery[],
    timestamptz, uuid, integer),
  djt_private.search_weeks_rows(integer, text[], tsquery, uuid[], uuid[], text, text, text, text, text[],
    timestamptz, uuid, integer),
  djt_private.search_tier_rows(integer, text[], tsquery, uuid[], uuid[], text, text, text, text, text[],
    timestamptz, uuid, integer)
  from public;

-- No longer called: the page builds its items itself and reads weeks in spans.
drop function djt_private.search_tier_items(integer, text[], tsquery, uuid[], uuid[], text, text, text, text,
  text[], timestamptz, uuid, integer);
drop function djt_private.search_weeks_items(integer, text[], tsquery, uuid[], uuid[], text, text, text, text,
  text[], timestamptz, uuid, integer);
drop function djt_private.search_tier_weeks(integer, text[], tsquery, uuid[], uuid[], text, text, text, text,
  text[], timestamptz, uuid, integer, integer, integer);
drop function djt_private.search_week_query(integer, text, text[], text[]);
drop function djt_private.search_items(public.tracks[], integer);
