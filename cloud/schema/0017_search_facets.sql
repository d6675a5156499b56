-- Search that stays cheap under filters, long queries and correlated words.
--
-- 1. The filters (genre, version, format, folder year) reach an index: each catalogue track
--    carries facet tokens in a full-text index of their own, so a tier read from the index
--    intersects its words with its filters before reading a row. The tokens are a necessary
--    condition only; the filters' exact rules (djt_private.search_tier_matches) still decide.
-- 2. The tier's share is known within bounds instead of guessed: the words' and filters'
--    statistics give an upper bound (the rarest of them) and an estimate (all of them, as if
--    independent). An artist's name is two words that always come together, a genre word and
--    the genre filter too, so the estimate alone may be far too low and the index would then
--    return tens of thousands of rows to sort. The index is read when even the upper bound is
--    cheaper than the best walk; otherwise the newest tracks are walked for as long as the
--    upper bound says a page needs, which settles common tiers at once, and what that walk
--    found measures the share for the choice that follows.
-- 3. Filters without words (tier 0 with filters) are read the same way instead of walking
--    the catalogue until the page fills, which read every track when nothing matched.

-- Facet tokens: g<genre>, f<format> (hashed, so any text is a safe lexeme), y<4 digits> for
-- each run of exactly four digits in the folder path, e<word> for each word of the version
-- (or of the file name when the version is empty). Words longer than 200 bytes are left out
-- here and in the query alike, so no lexeme is ever too long.
create or replace function djt_private.search_facets(
  genre text, version text, file_name text, audio_format text, shared_subpath text)
returns tsvector
language sql immutable parallel safe
as $$
  select pg_catalog.array_to_tsvector(pg_catalog.array_remove(
           array['g' || pg_catalog.left(pg_catalog.md5(pg_catalog.lower(genre)), 16),
                 'f' || pg_catalog.left(pg_catalog.md5(pg_catalog.upper(audio_format)), 16)]
           || array(select 'y' || m[1]
                      from pg_catalog.regexp_matches(coalesce(shared_subpath, ''), '[0-9]+', 'g') m
                     where pg_catalog.length(m[1]) = 4)
           || array(select 'e' || w
                      from pg_catalog.regexp_split_to_table(
                             djt_private.search_norm(coalesce(nullif(version, ''), file_name)), ' ') w
                     where w <> '' and pg_catalog.octet_length(w) <= 200),
           null))
$$;

-- The tokens every track passing the filters carries; null without filters.
create or replace function djt_private.search_facet_tokens(
  genre_filter text, edit_filter text, format_filter text, year_filter text)
returns text[]
language sql immutable
as $$
  select nullif(pg_catalog.array_remove(
           array['g' || pg_catalog.left(pg_catalog.md5(pg_catalog.lower(genre_filter)), 16),
                 'f' || pg_catalog.left(pg_catalog.md5(pg_catalog.upper(format_filter)), 16),
                 'y' || year_filter]
           || array(select 'e' || w
                      from pg_catalog.regexp_split_to_table(coalesce(edit_filter, ''), ' ') w
                     where w <> '' and pg_catalog.octet_length(w) <= 200),
           null), '{}')
$$;

-- Tokens are hex, digits or search_norm words (letters and digits only): safe between quotes.
create or replace function djt_private.search_facet_query(tokens text[]) returns tsquery
language sql immutable
as $$
  select case when cardinality(tokens) > 0 then
    pg_catalog.array_to_string(array(select '''' || t || '''' from unnest(tokens) t), ' & ')::tsquery
  end
$$;

-- Not partial: the planner reads the statistics of an index expression only from an index
-- that covers the whole table, and it needs them to intersect this index with a tier's.
create index tracks_search_facets on public.tracks
  using gin (djt_private.search_facets(genre, version, file_name, audio_format, shared_subpath));

-- The tier's tracks after the cursor from the full-text indexes (words and facets), sorted.
create or replace function djt_private.search_tier_sparse(
  tier integer, query tsquery, owners uuid[], active_owners uuid[], genre_filter text,
  edit_filter text, format_filter text, year_filter text, facet_query tsquery,
  after_created timestamptz, after_id uuid, wanted integer)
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
     and (facet_query is null
          or djt_private.search_facets(t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath)
             @@ facet_query)
     and (after_created is null or (t.created_at, t.id) < (after_created, after_id))
   order by t.created_at desc, t.id desc
   limit wanted;
end
$$;

-- The tier's tracks after the cursor read through one rare term (a word of the tier's text,
-- as a prefix, or a facet token): only that term's entries are fetched, the query's other
-- words and filters are checked on the rows. Reading the index for every term at once would
-- collect each common word's whole entry list first.
create or replace function djt_private.search_tier_lead(
  tier integer, query tsquery, owners uuid[], active_owners uuid[], genre_filter text,
  edit_filter text, format_filter text, year_filter text, lead_query tsquery, lead_is_facet boolean,
  after_created timestamptz, after_id uuid, wanted integer)
returns setof public.tracks
language plpgsql stable
set search_path = pg_catalog, public
set plan_cache_mode = force_custom_plan
set enable_indexscan = off
set enable_seqscan = off
as $$
begin
  return query
  select c.* from (
    select t.* from public.tracks t
     where t.available and t.catalog_visible
       and case when lead_is_facet
                then djt_private.search_facets(t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath) @@ lead_query
                else (case tier when 4 then t.name_vector when 3 then t.artist_vector else t.search_vector end) @@ lead_query
           end
       and (after_created is null or (t.created_at, t.id) < (after_created, after_id))
    offset 0) c
   where djt_private.search_tier_matches(tier, query, owners, active_owners, genre_filter,
           edit_filter, format_filter, year_filter, c.owner_id, c.name_vector, c.artist_vector,
           c.search_vector, c.genre, c.version, c.file_name, c.audio_format, c.shared_subpath)
   order by c.created_at desc, c.id desc
   limit wanted;
end
$$;

-- Tier 2 for a few named DJs: each DJ's newest tracks after the cursor from the owner's own
-- ordered index, merged; reads at most `wanted` matches per DJ.
create or replace function djt_private.search_tier_by_owner(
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
  select x.* from (select distinct o from unnest(owners) o) dj
   cross join lateral (
     select t.* from public.tracks t
      where t.owner_id = dj.o and t.available and t.catalog_visible
        and djt_private.search_tier_matches(tier, query, owners, active_owners, genre_filter,
              edit_filter, format_filter, year_filter, t.owner_id, t.name_vector, t.artist_vector,
              t.search_vector, t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath)
        and (after_created is null or (t.created_at, t.id) < (after_created, after_id))
      order by t.created_at desc, t.id desc
      limit wanted) x
   order by x.created_at desc, x.id desc
   limit wanted;
end
$$;

-- A tier's tracks as reply items, newest first. Built here in one expression: a per-row call
-- of djt_private.search_item cost more than the rest of a page.
create or replace function djt_private.search_items(rows public.tracks[], tier integer) returns jsonb
language sql immutable
as $$
  select coalesce(jsonb_agg(jsonb_build_object(
                 'id', t.id, 'owner_id', t.owner_id, 'folder_id', t.folder_id,
                 'source_relative_path', t.source_relative_path, 'shared_subpath', t.shared_subpath,
                 'file_name', t.file_name, 'title', t.title, 'artist', t.artist, 'album', t.album,
                 'version', t.version, 'genre', t.genre, 'bpm', t.bpm, 'musical_key', t.musical_key,
                 'release_year', t.release_year, 'audio_format', t.audio_format, 'bytes', t.bytes,
                 'blake3', t.blake3, 'available', t.available, 'catalog_visible', t.catalog_visible,
                 'metadata_origin', t.metadata_origin, 'created_at', t.created_at,
                 'updated_at', t.updated_at, 'relevance', tier) order by t.created_at desc, t.id desc), '[]')
    from unnest(rows) t
$$;

-- Shares of catalogue tracks from the statistics of one full-text column (of the table, or of
-- an index expression): `estimate` multiplies the terms' frequencies, `bound` is the rarest
-- term's. A term matches the common elements it starts (prefix) or equals (exact); one missing
-- from the common list counts as the least common one (bound) or half of it (estimate). Null
-- without statistics. `rarest` is the term the bound comes from.
create or replace function djt_private.search_shares(
  relation text, column_name text, terms text[], prefix boolean,
  out estimate real, out bound real, out rarest text)
language plpgsql stable
set search_path = pg_catalog
as $$
declare
  elems text[];
  freqs real[];
  least_freq real;
  term_share real;
  w text;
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
    select sum(freqs[i]) into term_share
      from generate_subscripts(elems, 1) i
     where case when prefix then starts_with(elems[i], w) else elems[i] = w end;
    estimate := estimate * least(coalesce(term_share, least_freq / 2), 1);
    if coalesce(term_share, least_freq) < bound or rarest is null then
      bound := least(coalesce(term_share, least_freq), 1);
      rarest := w;
    end if;
  end loop;
end
$$;

-- The share of catalogue tracks owned by the named DJs, from the owner column's statistics.
create or replace function djt_private.search_owner_share(owners uuid[]) returns real
language plpgsql stable
set search_path = pg_catalog
as $$
declare
  vals text[];
  freqs real[];
  distinct_owners real;
  share real;
begin
  select s.most_common_vals::text::text[], s.most_common_freqs, s.n_distinct
    into vals, freqs, distinct_owners
    from pg_stats s
   where s.schemaname = 'public' and s.tablename = 'tracks' and s.attname = 'owner_id';
  if vals is null then
    return null;
  end if;
  -- Owners outside the common list share what the list leaves.
  select coalesce(sum(coalesce(freqs[array_position(vals, o::text)],
                               (1 - (select sum(f) from unnest(freqs) f))
                                 / greatest(case when distinct_owners < 0 then 1000 else distinct_owners end
                                            - cardinality(vals), 1))), 0)
    into share
    from unnest(owners) o;
  return least(share, 1);
end
$$;

-- One tier, read the cheaper way (see the top of this file), as reply items.
create or replace function djt_private.search_tier_items(
  tier integer, words text[], query tsquery, owners uuid[], active_owners uuid[],
  genre_filter text, edit_filter text, format_filter text, year_filter text, facets text[],
  after_created timestamptz, after_id uuid, wanted integer)
returns jsonb
language plpgsql stable
set search_path = pg_catalog, public
as $$
declare
  -- 2000 rows; the setting djt.search_window changes it, for tests.
  first_window constant integer := coalesce(nullif(current_setting('djt.search_window', true), '')::integer, 2000);
  longest_walk constant integer := 200000;
  -- A row read through an index (bitmap, heap fetch, recheck, sort) costs about as much as
  -- four rows walked in order (measured on a million tracks).
  index_row_cost constant real := 4;
  facet_query tsquery := djt_private.search_facet_query(facets);
  catalogue real;
  word_shares record;
  facet_shares record;
  estimate real;
  bound real;
  lead_query tsquery;
  lead_is_facet boolean := false;
  walk_rows integer;
  found_rows integer;
  share real;
  items jsonb;
begin
  if tier = 0 and facet_query is null then
    -- No words, no filters: the newest tracks.
    select djt_private.search_items(coalesce(array_agg(t), '{}'), tier)
      into items
      from djt_private.search_tier_walk(tier, query, owners, active_owners, genre_filter, edit_filter,
             format_filter, year_filter, after_created, after_id, wanted, longest_walk * 50) t;
    return items;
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
    facet_shares := djt_private.search_shares('tracks_search_facets', 'search_facets', facets, false);
    estimate := estimate * facet_shares.estimate;
    if facet_shares.rarest is not null and (facet_shares.bound < bound or tier = 0) then
      bound := least(bound, facet_shares.bound);
      lead_query := ('''' || facet_shares.rarest || '''')::tsquery;
      lead_is_facet := true;
    end if;
  end if;

  if estimate is not null then
    bound := greatest(bound, 1e-9);
    if index_row_cost * bound * catalogue <= wanted / bound then
      -- Even at its largest the tier holds fewer entries than the shortest walk reads: read
      -- them through the rarest term (or, for DJs without filters, the owners' entries).
      if lead_query is not null then
        select djt_private.search_items(coalesce(array_agg(t), '{}'), tier)
          into items
          from djt_private.search_tier_lead(tier, query, owners, active_owners, genre_filter,
                 edit_filter, format_filter, year_filter, lead_query, lead_is_facet,
                 after_created, after_id, wanted) t;
        return items;
      end if;
      select djt_private.search_items(coalesce(array_agg(t), '{}'), tier)
        into items
        from djt_private.search_tier_sparse(tier, query, owners, active_owners, genre_filter,
               edit_filter, format_filter, year_filter, facet_query, after_created, after_id, wanted) t;
      return items;
    end if;
    -- Walk as far as a page needs at the largest share: a common tier ends here.
    walk_rows := least(ceil(wanted / bound * 1.2), longest_walk);
  else
    walk_rows := first_window;
  end if;

  if tier = 2 and cardinality(owners) * wanted <= walk_rows then
    select djt_private.search_items(coalesce(array_agg(t), '{}'), tier)
      into items
      from djt_private.search_tier_by_owner(tier, query, owners, active_owners, genre_filter,
             edit_filter, format_filter, year_filter, after_created, after_id, wanted) t;
    return items;
  end if;

  select djt_private.search_items(coalesce(array_agg(t), '{}'), tier)
    into items
    from djt_private.search_tier_walk(tier, query, owners, active_owners, genre_filter, edit_filter,
           format_filter, year_filter, after_created, after_id, wanted, walk_rows) t;
  found_rows := jsonb_array_length(items);
  if found_rows >= wanted or not djt_private.search_window_full(after_created, after_id, walk_rows) then
    return items;
  end if;

  -- The walk measured the share: walk on while that costs less than reading the tier's
  -- expected matches through the index, else read the index.
  if found_rows > 0 then
    share := found_rows::real / walk_rows;
    walk_rows := ceil(wanted / share * 1.5);
    if walk_rows <= longest_walk and walk_rows <= index_row_cost * share * catalogue then
      select djt_private.search_items(coalesce(array_agg(t), '{}'), tier)
        into items
        from djt_private.search_tier_walk(tier, query, owners, active_owners, genre_filter,
               edit_filter, format_filter, year_filter, after_created, after_id, wanted, walk_rows) t;
      if jsonb_array_length(items) >= wanted
         or not djt_private.search_window_full(after_created, after_id, walk_rows) then
        return items;
      end if;
    end if;
  end if;

  select djt_private.search_items(coalesce(array_agg(t), '{}'), tier)
    into items
    from djt_private.search_tier_sparse(tier, query, owners, active_owners, genre_filter,
           edit_filter, format_filter, year_filter, facet_query, after_created, after_id, wanted) t;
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
  facets text[];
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
    items := items || djt_private.search_tier_items(tier_value, words, query, owners, active_owners,
      genre_filter, edit_filter, format_filter, year_filter, facets, after_created, after_id,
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

drop function djt_private.search_tier_items(integer, text[], tsquery, uuid[], uuid[], text, text, text,
  text, timestamptz, uuid, integer);
drop function djt_private.search_tier_sparse(integer, tsquery, uuid[], uuid[], text, text, text, text,
  timestamptz, uuid, integer);
drop function djt_private.search_share(text, text[]);

revoke all on function
  djt_private.search_facet_tokens(text, text, text, text),
  djt_private.search_facet_query(text[]),
  djt_private.search_tier_sparse(integer, tsquery, uuid[], uuid[], text, text, text, text, tsquery,
    timestamptz, uuid, integer),
  djt_private.search_shares(text, text, text[], boolean),
  djt_private.search_items(public.tracks[], integer),
  djt_private.search_tier_lead(integer, tsquery, uuid[], uuid[], text, text, text, text, tsquery, boolean,
    timestamptz, uuid, integer),
  djt_private.search_owner_share(uuid[]),
  djt_private.search_tier_by_owner(integer, tsquery, uuid[], uuid[], text, text, text, text,
    timestamptz, uuid, integer),
  djt_private.search_tier_items(integer, text[], tsquery, uuid[], uuid[], text, text, text, text, text[],
    timestamptz, uuid, integer)
  from public;
-- Index upkeep computes the facets on every write of a track, as any member's publish does.
grant execute on function djt_private.search_facets(text, text, text, text, text)
  to anon, authenticated, service_role;

-- The choice above reads the new index's statistics; gather them now rather than at the next
-- automatic analyze.
analyze public.tracks;
