-- Search without planning on every call: the same rows and replies at less CPU.
--
-- Under the default plan cache a search planned most of its statements afresh on every call:
-- the tier reads pinned custom plans so that the tier and the cursor folded into constants,
-- and the rest kept custom plans whenever their estimates said so. Worst was the reply: a
-- custom plan inlines the page's rows as a constant, copying all of them before the reply is
-- built. Planning cost about as much as running for the rarer searches (1.5 ms of a 3.8 ms
-- rare-word search). Every statement a search runs is now planned once per connection; the
-- reads that needed constants are written so that one plan serves every case.
--
-- Also: the filters' shares are read from the statistics once per search instead of once per
-- tier, an exact term's share is looked up rather than scanned for, and each item of the
-- reply is built as a row rather than by json_build_object (half the cost, the same keys in
-- the same order and the same values). And a tier no longer walks the newest tracks when its
-- filters, of different kinds, leave less than a page in the walk (a common word with a
-- format and a year found 4 rows in 1,337): it reads week by week straight away.

-- A tier's reads, each planned once per connection. They were planned afresh on every call so
-- that the tier and the cursor folded into constants. Now the cursor always bounds the
-- catalogue's order index (no cursor is 'infinity' and the largest identifier: past every
-- track), and the tier names
-- its word index in one statement per case.
create or replace function djt_private.search_tier_walk(
  tier integer, query tsquery, owners uuid[], active_owners uuid[], genre_filter text,
  edit_filter text, format_filter text, year_filter text, after_created timestamptz,
  after_id uuid, wanted integer, window_rows integer)
returns setof public.tracks
language plpgsql stable
set search_path = pg_catalog, public
set plan_cache_mode = force_generic_plan
set enable_bitmapscan = off
set enable_seqscan = off
as $$
begin
  return query
  select t.* from (
    select w.* from public.tracks w
     where w.available and w.catalog_visible
       and (w.created_at, w.id) < (coalesce(after_created, 'infinity'), coalesce(after_id, 'ffffffff-ffff-ffff-ffff-ffffffffffff'))
     order by w.created_at desc, w.id desc
     limit window_rows) t
   where djt_private.search_tier_matches(tier, query, owners, active_owners, genre_filter,
           edit_filter, format_filter, year_filter, t.owner_id, t.name_vector, t.artist_vector,
           t.search_vector, t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath)
   order by t.created_at desc, t.id desc
   limit wanted;
end
$$;

create or replace function djt_private.search_window_full(
  after_created timestamptz, after_id uuid, window_rows integer)
returns boolean
language plpgsql stable
set search_path = pg_catalog, public
set plan_cache_mode = force_generic_plan
set enable_bitmapscan = off
set enable_seqscan = off
as $$
begin
  return (select count(*) = window_rows from (
    select 1 from public.tracks w
     where w.available and w.catalog_visible
       and (w.created_at, w.id) < (coalesce(after_created, 'infinity'), coalesce(after_id, 'ffffffff-ffff-ffff-ffff-ffffffffffff'))
     order by w.created_at desc, w.id desc
     limit window_rows) x);
end
$$;

create or replace function djt_private.search_tier_by_owner(
  tier integer, query tsquery, owners uuid[], active_owners uuid[], genre_filter text,
  edit_filter text, format_filter text, year_filter text, after_created timestamptz,
  after_id uuid, wanted integer)
returns setof public.tracks
language plpgsql stable
set search_path = pg_catalog, public
set plan_cache_mode = force_generic_plan
set enable_bitmapscan = off
set enable_seqscan = off
as $$
begin
  return query
  select x.* from (select distinct o from unnest(owners) o) dj
   cross join lateral (
     select t.* from public.tracks t
      where t.owner_id = dj.o and t.available and t.catalog_visible
        and djt_private.search_tier_matches(tier, query, owners, active_owners, genre_filter,
              edit_filter, format_filter, year_filter, t.owner_id, t.name_vector, t.artist_vector,
              t.search_vector, t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath)
        and (t.created_at, t.id) < (coalesce(after_created, 'infinity'), coalesce(after_id, 'ffffffff-ffff-ffff-ffff-ffffffffffff'))
      order by t.created_at desc, t.id desc
      limit wanted) x
   order by x.created_at desc, x.id desc
   limit wanted;
end
$$;

-- The rarest term's index: the week index for a filter, else the tier's word index. Each
-- index has its own branch, which a plan made once skips on its one-time condition. The
-- cursor is a recheck on the few rows the term finds.
create or replace function djt_private.search_tier_lead(
  tier integer, query tsquery, owners uuid[], active_owners uuid[], genre_filter text,
  edit_filter text, format_filter text, year_filter text, lead_query tsquery, lead_is_facet boolean,
  after_created timestamptz, after_id uuid, wanted integer)
returns setof public.tracks
language plpgsql stable
set search_path = pg_catalog, public
set plan_cache_mode = force_generic_plan
set enable_indexscan = off
set enable_seqscan = off
as $$
begin
  return query
  select c.* from (
    select t.* from public.tracks t
     where lead_is_facet and t.available and t.catalog_visible
       and djt_private.search_buckets(t.created_at, t.name_vector, t.artist_vector, t.search_vector,
             t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath) @@ lead_query
    union all
    select t.* from public.tracks t
     where not lead_is_facet and tier = 4 and t.available and t.catalog_visible and t.name_vector @@ lead_query
    union all
    select t.* from public.tracks t
     where not lead_is_facet and tier = 3 and t.available and t.catalog_visible and t.artist_vector @@ lead_query
    union all
    select t.* from public.tracks t
     where not lead_is_facet and tier not in (4, 3) and t.available and t.catalog_visible
       and t.search_vector @@ lead_query
    offset 0) c
   where (after_created is null or (c.created_at, c.id) < (after_created, after_id))
     and djt_private.search_tier_matches(tier, query, owners, active_owners, genre_filter,
           edit_filter, format_filter, year_filter, c.owner_id, c.name_vector, c.artist_vector,
           c.search_vector, c.genre, c.version, c.file_name, c.audio_format, c.shared_subpath)
   order by c.created_at desc, c.id desc
   limit wanted;
end
$$;

-- As before, and `grouped`: the terms grouped by their first character (for the filters'
-- tokens, which filter they come from), the product of each group's smallest share. The tokens
-- of one filter go together (a version's words), different filters hardly at all, so this is
-- the share of tracks a set of filters leaves, where `estimate` takes every token apart.
drop function djt_private.search_shares(text, text, text[], boolean);
create function djt_private.search_shares(
  relation text, column_name text, terms text[], prefix boolean,
  out estimate real, out bound real, out rarest text, out grouped real)
language plpgsql stable
set search_path = pg_catalog
set plan_cache_mode = force_generic_plan
as $$
declare
  elems text[];
  freqs real[];
  least_freq real;
  term_share real;
  w text;
  group_keys text[] := '{}';
  group_shares real[] := '{}';
  k integer;
begin
  select s.most_common_elems::text::text[], s.most_common_elem_freqs
    into elems, freqs
    from pg_stats s
   where s.schemaname = 'public' and s.tablename = relation and s.attname = column_name;
  if elems is null or freqs is null or cardinality(terms) = 0 then
    return;
  end if;
  -- The frequency list ends with the minimum, the maximum and the null share. A list shorter
  -- than ANALYZE keeps at most (ten per statistics target unit) holds every term it met often
  -- enough to count, so a term missing from it is rarer than one in ten thousand tracks.
  least_freq := freqs[cardinality(freqs) - 2];
  if cardinality(elems) < 10 * greatest(
       (select coalesce(nullif(a.attstattarget, -1), current_setting('default_statistics_target')::integer)
          from pg_attribute a
         where a.attrelid = ('public.' || quote_ident(relation))::regclass and a.attname = column_name), 1) then
    least_freq := least(least_freq, 1e-4);
  end if;
  estimate := 1;
  bound := 1;
  foreach w in array terms loop
    if prefix then
      -- The extra frequencies at the end pair with no element and drop out.
      select sum(u.f) into term_share
        from unnest(elems, freqs) u(e, f)
       where starts_with(u.e, w);
    else
      term_share := freqs[array_position(elems, w)];
    end if;
    estimate := estimate * least(coalesce(term_share, least_freq / 2), 1);
    if coalesce(term_share, least_freq) < bound or rarest is null then
      bound := least(coalesce(term_share, least_freq), 1);
      rarest := w;
    end if;
    k := array_position(group_keys, left(w, 1));
    if k is null then
      group_keys := group_keys || left(w, 1);
      group_shares := group_shares || least(coalesce(term_share, least_freq), 1);
    else
      group_shares[k] := least(group_shares[k], coalesce(term_share, least_freq));
    end if;
  end loop;
  grouped := 1;
  foreach term_share in array group_shares loop
    grouped := grouped * term_share;
  end loop;
end
$$;

alter function djt_private.search_weeks_rows(integer, text[], tsquery, uuid[], uuid[], text, text,
  text, text, text[], timestamptz, uuid, integer)
  set plan_cache_mode = force_generic_plan;

create or replace function djt_private.search_tier_rows(
  tier integer, words text[], query tsquery, owners uuid[], active_owners uuid[],
  genre_filter text, edit_filter text, format_filter text, year_filter text, facets text[],
  facet_estimate real, facet_bound real, facet_rarest text, facet_grouped real,
  after_created timestamptz, after_id uuid, wanted integer)
returns public.tracks[]
language plpgsql stable
set search_path = pg_catalog, public
set plan_cache_mode = force_generic_plan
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
  estimate real;
  bound real;
  word_bound real := 1;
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
    word_bound := coalesce(word_shares.bound, 1);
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
    estimate := estimate * facet_estimate;
    if facet_rarest is not null and (facet_bound < bound or tier = 0) then
      bound := least(bound, facet_bound);
      lead_query := ('''' || facet_rarest || '''')::tsquery;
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
    -- The walk is sized for the words' (or the rarest filter's) share alone. Filters of
    -- different kinds cut that share again, whatever the words: when they leave less than a
    -- page in the walk, it would be read for nothing (a short walk goes on week by week from
    -- the cursor, not from where it stopped).
    if tier <> 2 and (walk_rows > shortest_weeks
                      or (facet_query is not null
                          and word_bound * coalesce(facet_grouped, 1) * walk_rows < wanted)) then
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

create or replace function public.search_tracks_cursor_page(
  p_query text default null, p_genre text default null, p_edit_type text default null,
  p_media_format text default null, p_folder_year text default null,
  p_owner_ids uuid[] default null, p_cursor_relevance numeric default null,
  p_cursor_created_at timestamptz default null, p_cursor_id uuid default null,
  p_limit integer default 100)
returns json
language plpgsql stable security definer
set search_path = pg_catalog, public
set jit = off
set plan_cache_mode = force_generic_plan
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
  facet_estimate real;
  facet_bound real;
  facet_rarest text;
  facet_grouped real;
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
  if cardinality(facets) > 0 then
    select s.estimate, s.bound, s.rarest, s.grouped
      into facet_estimate, facet_bound, facet_rarest, facet_grouped
      from djt_private.search_shares('tracks_search_buckets', 'search_buckets', facets, false) s;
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
    found := djt_private.search_tier_rows(tier_value, words, query, owners, active_owners,
      genre_filter, edit_filter, format_filter, year_filter, facets, facet_estimate,
      facet_bound, facet_rarest, facet_grouped, after_created, after_id, page_size + 1 - cardinality(page));
    page := page || found;
    page_tiers := page_tiers || array_fill(tier_value, array[cardinality(found)]);
    exit when cardinality(page) > page_size;
  end loop;

  has_more := cardinality(page) > page_size;
  if has_more then
    page := page[1:page_size];  -- without the look-ahead row
  end if;
  -- Each item is the row of its columns as json (one conversion per column) rather than
  -- json_build_object over 24 pairs, which looks every argument's type up again per row.
  return (
    select json_build_object(
             'items', coalesce(json_agg(item order by t.ordinality), '[]'),
             'has_more', has_more,
             'next_cursor', case when has_more then json_build_object(
               'relevance', page_tiers[page_size], 'created_at', (page[page_size]).created_at,
               'id', (page[page_size]).id) end)
      from unnest(page) with ordinality t
     cross join lateral (
       select t.id, t.owner_id, t.folder_id, t.source_relative_path, t.shared_subpath, t.file_name,
              t.title, t.artist, t.album, t.version, t.genre, t.bpm, t.musical_key, t.release_year,
              t.audio_format, t.bytes, t.blake3, t.available, t.catalog_visible, t.metadata_origin,
              t.created_at, t.updated_at, page_tiers[t.ordinality] as relevance) item);
end
$$;


drop function djt_private.search_tier_rows(integer, text[], tsquery, uuid[], uuid[], text, text, text, text,
  text[], timestamptz, uuid, integer);

revoke all on function
  djt_private.search_tier_rows(integer, text[], tsquery, uuid[], uuid[], text, text, text, text, text[],
    real, real, text, real, timestamptz, uuid, integer),
  djt_private.search_shares(text, text, text[], boolean)
  from public;
