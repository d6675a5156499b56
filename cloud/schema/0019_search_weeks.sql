-- Search tiers read week by week, newest first, so that a page stops as soon as it is full.
--
-- A word is matched as a prefix, and PostgreSQL's full-text index answers a prefix by
-- collecting every entry of every matching word before intersecting: a query of common words
-- (or a common word under filters) collected hundreds of thousands of entries to return a page,
-- on the first page as on the twentieth. Here every track also carries its words behind the
-- week it was published in: "<week>n<word>" for the name, "<week>a<word>" for the artist,
-- "<week>s<word>" for the whole text, and "w<week>" alone. A prefix query for one week,
-- '<week>samor':*, collects that week's entries only; the weeks are read newest first and the
-- read stops when the page is full. The facet tokens of search_facets live in the same index,
-- alone and behind the week too, so that a week's filters are short lists to intersect; the
-- index replaces tracks_search_facets.
--
-- Tokens are a necessary condition only: search_tier_matches still decides every row.

-- Week number of a moment: whole weeks since 1970, independent of the time zone.
create or replace function djt_private.search_week(at timestamptz) returns integer
language sql immutable parallel safe
as $$
  select pg_catalog.floor(pg_catalog.date_part('epoch', at - '1970-01-01 00:00:00+00'::timestamptz) / 604800)::integer
$$;

-- The tokens as a tsvector: the words' tokens, the facet tokens, and the facet tokens again
-- behind the week (each string a run of tokens after a blank); each token cut to 500
-- characters (see search_buckets).
create or replace function djt_private.search_token_vector(week text, words text, facets text)
returns tsvector
language plpgsql immutable parallel safe
set search_path = pg_catalog
as $$
declare
  tokens text := words || facets || replace(facets, ' ', ' ' || week);
begin
  if length(tokens) < 500 then
    return array_to_tsvector(string_to_array(btrim(tokens), ' '));
  end if;
  return array_to_tsvector(array(select left(k, 500) from unnest(string_to_array(btrim(tokens), ' ')) k));
end
$$;

-- The week tokens of a track (see above) and its facet tokens, as search_facets gives them
-- (here every run of digits becomes a "y" token; only runs of four are ever asked for). One
-- plain expression of immutable parts, which PostgreSQL inlines: the tokens are built as one
-- string and split (the words of these tsvectors hold letters and digits only, so their text
-- form is the words between quotes), at a fraction of the cost of a function that assembles
-- arrays row by row. A token is cut to 500 characters, as a week's
-- query cuts its own, so the prefix still decides and no token exceeds the longest lexeme.
create or replace function djt_private.search_buckets(
  created_at timestamptz, name_vector tsvector, artist_vector tsvector, search_vector tsvector,
  genre text, version text, file_name text, audio_format text, shared_subpath text)
returns tsvector
language sql immutable parallel safe
as $$
  select djt_private.search_token_vector(
           djt_private.search_week(created_at)::text,
           'w' || djt_private.search_week(created_at)::text
           || coalesce(pg_catalog.replace(' ' || nullif(pg_catalog.replace(
                pg_catalog.strip(name_vector)::text, '''', ''), ''), ' ',
                ' ' || djt_private.search_week(created_at)::text || 'n'), '')
           || coalesce(pg_catalog.replace(' ' || nullif(pg_catalog.replace(
                pg_catalog.strip(artist_vector)::text, '''', ''), ''), ' ',
                ' ' || djt_private.search_week(created_at)::text || 'a'), '')
           || coalesce(pg_catalog.replace(' ' || nullif(pg_catalog.replace(
                pg_catalog.strip(search_vector)::text, '''', ''), ''), ' ',
                ' ' || djt_private.search_week(created_at)::text || 's'), ''),
           coalesce(pg_catalog.replace(' ' || nullif(
             djt_private.search_norm(coalesce(nullif(version, ''), file_name)), ''), ' ', ' e'), '')
           || coalesce(pg_catalog.replace(' ' || nullif(pg_catalog.btrim(pg_catalog.regexp_replace(
                coalesce(shared_subpath, ''), '[^0-9]+', ' ', 'g')), ''), ' ', ' y'), '')
           || coalesce(' g' || pg_catalog.left(pg_catalog.md5(pg_catalog.lower(genre)), 16), '')
           || coalesce(' f' || pg_catalog.left(pg_catalog.md5(pg_catalog.upper(audio_format)), 16), ''))
$$;

-- One week's query: the tier's words as prefixes behind the week and the filters' tokens
-- behind the week (or the week alone, for a tier without either).
create or replace function djt_private.search_week_query(
  week integer, kind text, words text[], facets text[]) returns tsquery
language sql immutable
as $$
  select pg_catalog.array_to_string(
           case when kind is not null and cardinality(words) > 0
                then array(select '''' || pg_catalog.replace(pg_catalog.left(week::text || kind || w, 500), '''', '''''') || ''':*'
                             from unnest(words) w)
                when coalesce(cardinality(facets), 0) = 0 then array['''w' || week::text || ''''] end
           || array(select '''' || week::text || f || '''' from unnest(facets) f), ' & ')::tsquery
$$;

-- Not partial: a week's read leaves the catalogue's conditions out so that no other index can
-- answer it (see search_tier_weeks), and the planner reads the statistics of a whole-table
-- index's expression.
create index tracks_search_buckets on public.tracks
  using gin (djt_private.search_buckets(created_at, name_vector, artist_vector, search_vector,
                                        genre, version, file_name, audio_format, shared_subpath));

-- The statistics of the facet tokens now come from this index.
drop index public.tracks_search_facets;

-- The tier's tracks after the cursor, week by week from `newest_week` down to `oldest_week`,
-- each week's matches sorted; the nested loop hands the weeks out in order and stops reading
-- them once `wanted` rows are out.
create or replace function djt_private.search_tier_weeks(
  tier integer, words text[], query tsquery, owners uuid[], active_owners uuid[],
  genre_filter text, edit_filter text, format_filter text, year_filter text, facets text[],
  after_created timestamptz, after_id uuid, wanted integer, newest_week integer, oldest_week integer)
returns setof public.tracks
language plpgsql stable
set search_path = pg_catalog, public
set plan_cache_mode = force_custom_plan
set enable_indexscan = off
set enable_seqscan = off
set enable_hashjoin = off
set enable_mergejoin = off
as $$
declare
  kind text := case tier when 4 then 'n' when 3 then 'a' when 1 then 's' end;
begin
  return query
  select x.* from pg_catalog.generate_series(newest_week, oldest_week, -1) wk(n)
   cross join lateral (
     -- The week's candidates apart (offset 0) and without the catalogue's own conditions,
     -- which every partial index of the catalogue answers: only this index can find them.
     select c.* from (
       select t.* from public.tracks t
        where djt_private.search_buckets(t.created_at, t.name_vector, t.artist_vector, t.search_vector,
                t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath)
              @@ djt_private.search_week_query(wk.n, kind, words, facets)
          and (after_created is null or (t.created_at, t.id) < (after_created, after_id))
       offset 0) c
      where c.available and c.catalog_visible
        and djt_private.search_tier_matches(tier, query, owners, active_owners, genre_filter,
              edit_filter, format_filter, year_filter, c.owner_id, c.name_vector, c.artist_vector,
              c.search_vector, c.genre, c.version, c.file_name, c.audio_format, c.shared_subpath)
      order by c.created_at desc, c.id desc
      limit wanted) x
   limit wanted;
end
$$;

-- As before, with the facets read from the new index.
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
          or djt_private.search_buckets(t.created_at, t.name_vector, t.artist_vector, t.search_vector,
               t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath) @@ facet_query)
     and (after_created is null or (t.created_at, t.id) < (after_created, after_id))
   order by t.created_at desc, t.id desc
   limit wanted;
end
$$;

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
                then djt_private.search_buckets(t.created_at, t.name_vector, t.artist_vector, t.search_vector,
                       t.genre, t.version, t.file_name, t.audio_format, t.shared_subpath) @@ lead_query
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

-- Whether at least `window_rows` catalogue tracks follow the cursor. Planned for the cursor
-- at hand: a plan for any cursor could not use the order index's bound and filtered every
-- track from the newest one on.
create or replace function djt_private.search_window_full(
  after_created timestamptz, after_id uuid, window_rows integer)
returns boolean
language plpgsql stable
set search_path = pg_catalog, public
set plan_cache_mode = force_custom_plan
as $$
begin
  return (select count(*) = window_rows from (
    select 1 from public.tracks w
     where w.available and w.catalog_visible
       and (after_created is null or (w.created_at, w.id) < (after_created, after_id))
     order by w.created_at desc, w.id desc
     limit window_rows) x);
end
$$;

-- As before; the common elements are read in one pass (a subscript of a text array walks the
-- array from its start, and the index's list holds a thousand elements).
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
    -- The extra frequencies at the end pair with no element and drop out.
    select sum(u.f) into term_share
      from unnest(elems, freqs) u(e, f)
     where case when prefix then starts_with(u.e, w) else u.e = w end;
    estimate := estimate * least(coalesce(term_share, least_freq / 2), 1);
    if coalesce(term_share, least_freq) < bound or rarest is null then
      bound := least(coalesce(term_share, least_freq), 1);
      rarest := w;
    end if;
  end loop;
end
$$;

-- One tier, read the cheapest way:
--   - few entries at most (the rarest term's share): through that term, as before;
--   - a page within a short walk of the newest tracks at the largest share: that walk;
--   - otherwise week by week. A walk that fell short (words or filters that come together
--     less often than their shares say) goes on week by week too, unless it found nothing,
--     which makes the tier rare: then its index entries are read at once.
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
  found_rows integer;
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
  if forced = 'weeks' and tier <> 2 then
    return djt_private.search_weeks_items(tier, words, query, owners, active_owners, genre_filter,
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
    if walk_rows > shortest_weeks and tier <> 2 then
      return djt_private.search_weeks_items(tier, words, query, owners, active_owners, genre_filter,
               edit_filter, format_filter, year_filter, facets, after_created, after_id, wanted);
    end if;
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

  if found_rows > 0 and tier <> 2 then
    return djt_private.search_weeks_items(tier, words, query, owners, active_owners, genre_filter,
             edit_filter, format_filter, year_filter, facets, after_created, after_id, wanted);
  end if;
  select djt_private.search_items(coalesce(array_agg(t), '{}'), tier)
    into items
    from djt_private.search_tier_sparse(tier, query, owners, active_owners, genre_filter,
           edit_filter, format_filter, year_filter, facet_query, after_created, after_id, wanted) t;
  return items;
end
$$;

-- A tier's tracks read week by week (djt_private.search_tier_weeks), from the cursor's week or
-- the newest track's down to the oldest track's, as reply items.
create or replace function djt_private.search_weeks_items(
  tier integer, words text[], query tsquery, owners uuid[], active_owners uuid[],
  genre_filter text, edit_filter text, format_filter text, year_filter text, facets text[],
  after_created timestamptz, after_id uuid, wanted integer)
returns jsonb
language plpgsql stable
set search_path = pg_catalog, public
as $$
declare
  newest timestamptz := after_created;
  oldest timestamptz;
  items jsonb;
begin
  if newest is null then
    select t.created_at into newest from public.tracks t
     where t.available and t.catalog_visible order by t.created_at desc, t.id desc limit 1;
  end if;
  select t.created_at into oldest from public.tracks t
   where t.available and t.catalog_visible order by t.created_at, t.id limit 1;
  if newest is null or oldest is null then
    return '[]';
  end if;
  select djt_private.search_items(coalesce(array_agg(t), '{}'), tier)
    into items
    from djt_private.search_tier_weeks(tier, words, query, owners, active_owners, genre_filter,
           edit_filter, format_filter, year_filter, facets, after_created, after_id, wanted,
           djt_private.search_week(newest), djt_private.search_week(oldest)) t;
  return items;
end
$$;

revoke all on function
  djt_private.search_week_query(integer, text, text[], text[]),
  djt_private.search_tier_weeks(integer, text[], tsquery, uuid[], uuid[], text, text, text, text, text[],
    timestamptz, uuid, integer, integer, integer),
  djt_private.search_weeks_items(integer, text[], tsquery, uuid[], uuid[], text, text, text, text, text[],
    timestamptz, uuid, integer),
  djt_private.search_window_full(timestamptz, uuid, integer)
  from public;
-- Index upkeep computes the tokens on every write of a track, as any member's publish does.
grant execute on function djt_private.search_week(timestamptz) to anon, authenticated, service_role;
grant execute on function
  djt_private.search_buckets(timestamptz, tsvector, tsvector, tsvector, text, text, text, text, text),
  djt_private.search_token_vector(text, text, text)
  to anon, authenticated, service_role;

analyze public.tracks;
