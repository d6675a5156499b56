-- The administration panel re-reads on change notices, and a notice reaches a subscriber only
-- for a row that subscriber may read. Owner and admins therefore read every profile (new
-- sign-ups are pending), every music folder and every catalogue refresh request; nobody else
-- gains anything.
create policy profiles_staff_read on public.profiles for select to authenticated
  using ((select djt_private.caller_is_staff()));
create policy music_folders_staff_read on public.music_folders for select to authenticated
  using ((select djt_private.caller_is_staff()));
create policy catalog_refresh_requests_staff_read on public.catalog_refresh_requests for select to authenticated
  using ((select djt_private.caller_is_staff()));

-- The chart sources keep entries with an empty title or an odd rank; one such entry must not
-- stop a refresh. Unusable entries (no title, no source, a rank outside 1..100000) are skipped;
-- the list is refused only when it is not a list of objects or nothing usable is left.
create or replace function djt_private.usable_chart_entries(items jsonb)
returns table (genre text, rank integer, title text, artist text, source_name text, source_url text,
               source_item_id text, image_url text, published_at timestamptz, ord bigint)
language sql stable
set search_path = pg_catalog
as $$
  select u.genre, u.rank::integer, u.title, u.artist, u.source_name, u.source_url, u.source_item_id,
         u.image_url, u.published_at, u.ord
    from (select djt_private.json_text(e -> 'genre', 128) as genre,
                 djt_private.json_bigint(e -> 'rank') as rank,
                 djt_private.json_text(e -> 'title', 1024) as title,
                 djt_private.json_text(e -> 'artist', 1024) as artist,
                 djt_private.json_text(e -> 'source_name', 256) as source_name,
                 djt_private.json_text(e -> 'source_url', 2048) as source_url,
                 djt_private.json_text(e -> 'source_item_id', 512) as source_item_id,
                 djt_private.json_text(e -> 'image_url', 2048) as image_url,
                 case when e ->> 'published_at' ~ '^\d{4}-\d{2}-\d{2}([T ][0-9:.]+)?(Z|[+-]\d{2}(:?\d{2})?)?$'
                      then (e ->> 'published_at')::timestamptz end as published_at,
                 a.ord
            from jsonb_array_elements(items) with ordinality as a(e, ord)) u
   where u.title is not null and u.source_name is not null and u.rank between 1 and 100000
$$;

create or replace function public.replace_chart_entries(items jsonb)
returns integer
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
  stored integer;
begin
  perform 1 from public.chart_refresh_lease l
   where l.id and l.holder_id = me.id and l.lease_expires_at > now()
   for update;
  if not found then
    raise exception 'La actualización de charts no está asignada a este equipo.' using errcode = '42501';
  end if;
  if items is null or jsonb_typeof(items) <> 'array' or jsonb_array_length(items) = 0
     or exists (select 1 from jsonb_array_elements(items) e where jsonb_typeof(e) <> 'object') then
    raise exception 'La lista de charts no es válida.' using errcode = '22023';
  end if;
  if jsonb_array_length(items) > 5000 then
    raise exception 'La lista de charts es demasiado grande (máximo 5000 entradas).' using errcode = '22023';
  end if;
  if not exists (select 1 from djt_private.usable_chart_entries(items)) then
    raise exception 'Ninguna entrada de charts tiene título, fuente y posición.' using errcode = '22023';
  end if;

  delete from public.chart_entries where true;
  insert into public.chart_entries (genre, rank, title, artist, source_name, source_url,
                                    source_item_id, image_url, published_at, fetched_at)
  select u.genre, u.rank, u.title, u.artist, u.source_name, u.source_url, u.source_item_id,
         u.image_url, u.published_at, now()
    from djt_private.usable_chart_entries(items) u
   order by u.ord;
  get diagnostics stored = row_count;

  update public.chart_refresh_lease l
     set holder_id = null, lease_expires_at = null, last_refreshed_at = now()
   where l.id;
  return stored;
end
$$;

revoke all on function djt_private.usable_chart_entries(jsonb) from public;
