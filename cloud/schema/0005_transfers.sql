-- Transfers, offers, download credit, presence, charts, releases and the member's own profile.

-- Download credit ----------------------------------------------------------------------------
-- Unlimited for "owner" and "admin"; otherwise 20 plus 1 for every 10 original tracks the
-- member shares (downloaded copies do not count), minus completed downloads (used) and open
-- requests (reserved).
create or replace function djt_private.download_credit(member uuid)
returns table (unlimited boolean, available_credits bigint, shared_tracks bigint,
               used_credits bigint, reserved_credits bigint)
language sql stable security definer
set search_path = pg_catalog, public
as $$
  with counts as (
    select
      coalesce((select p.role in ('owner', 'admin') from public.profiles p where p.id = member), false) as unlimited,
      (select count(*) from public.tracks t
        where t.owner_id = member and t.available and t.catalog_visible and not t.is_downloaded_copy) as shared,
      (select count(*) from public.transfers x
        where x.receiver_id = member and x.status = 'completed') as used,
      (select count(*) from public.transfers x
        where x.receiver_id = member and x.status in ('queued', 'waiting', 'downloading', 'verifying')) as reserved
  )
  select c.unlimited,
         case when c.unlimited then null else greatest(20 + c.shared / 10 - c.used - c.reserved, 0) end,
         c.shared, c.used, c.reserved
    from counts c
$$;

create or replace function public.get_my_download_credit()
returns table (unlimited boolean, available_credits bigint, shared_tracks bigint,
               used_credits bigint, reserved_credits bigint)
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
#variable_conflict use_column
declare
  me public.profiles := djt_private.require_active_member();
begin
  return query select * from djt_private.download_credit(me.id);
end
$$;

-- Every new request, through enqueue_transfer or inserted directly, spends credit. Requests of
-- one receiver are serialised so two at once cannot both take the last credit.
create or replace function djt_private.check_transfer_credit() returns trigger
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  credit record;
begin
  perform pg_advisory_xact_lock(hashtextextended('djt-transfer-credit:' || new.receiver_id::text, 0));
  select * into credit from djt_private.download_credit(new.receiver_id);
  if new.status in ('queued', 'waiting', 'downloading', 'verifying')
     and not credit.unlimited and credit.available_credits <= 0 then
    raise exception 'No te quedan créditos de descarga. Comparte más archivos originales: 20 créditos base + 1 adicional por cada 10 archivos originales compartidos.'
      using errcode = '42501';
  end if;
  new.requested_at := now();
  new.updated_at := now();
  return new;
end
$$;

create trigger check_transfer_credit
  before insert on public.transfers
  for each row execute function djt_private.check_transfer_credit();

-- Requests -----------------------------------------------------------------------------------

create or replace function public.enqueue_transfer(p_track_id uuid, p_sender_id uuid)
returns public.transfers
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
  track public.tracks;
  request public.transfers;
begin
  if p_track_id is null or p_sender_id is null then
    raise exception 'Falta el archivo o el DJ emisor de la solicitud.' using errcode = '22023';
  end if;
  if p_sender_id = me.id then
    raise exception 'Este archivo ya es tuyo.' using errcode = '22023';
  end if;
  select * into track from public.tracks t where t.id = p_track_id and t.owner_id = p_sender_id;
  if track.id is null or not track.available then
    raise exception 'El archivo ya no está disponible en el catálogo.' using errcode = 'P0002';
  end if;
  if not djt_private.member_is_active(p_sender_id) then
    raise exception 'El DJ emisor no tiene una cuenta activa.' using errcode = '42501';
  end if;

  perform pg_advisory_xact_lock(hashtextextended('djt-transfer-credit:' || me.id::text, 0));
  select * into request from public.transfers x
   where x.receiver_id = me.id and x.track_id = p_track_id and x.sender_id = p_sender_id
     and x.status in ('queued', 'waiting', 'downloading', 'verifying')
   order by x.requested_at desc
   limit 1;
  if request.id is not null then
    return request;
  end if;

  insert into public.transfers (track_id, sender_id, receiver_id, status)
  values (p_track_id, p_sender_id, me.id, 'queued')
  returning * into request;
  return request;
end
$$;

-- The receiver's own copy of a downloaded file, in their download folder, with the original's
-- tags and the downloaded name, size and hash.
create or replace function public.register_downloaded_track(
  target_transfer uuid, target_folder uuid, downloaded_name text, downloaded_bytes bigint,
  downloaded_blake3 text)
returns uuid
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
  request public.transfers;
  original public.tracks;
  new_id uuid;
  name text := djt_private.clean(downloaded_name);
begin
  select * into request from public.transfers x where x.id = target_transfer and x.receiver_id = me.id;
  if request.id is null then
    raise exception 'Transferencia no encontrada.' using errcode = 'P0002';
  end if;
  if request.status in ('cancelled', 'failed') then
    raise exception 'La transferencia no terminó: no se puede registrar el archivo.' using errcode = '22023';
  end if;
  if not exists (select 1 from public.music_folders f
                  where f.id = target_folder and f.owner_id = me.id and f.enabled) then
    raise exception 'Carpeta no autorizada: la carpeta de descargas no existe, no es tuya o está desactivada.'
      using errcode = '42501';
  end if;
  if name is null or char_length(name) > 1024 or name ~ '[/\\]' or name in ('.', '..')
     or name ~ '[\x01-\x1f]' then
    raise exception 'Nombre de archivo descargado no válido.' using errcode = '22023';
  end if;
  if downloaded_bytes is null or downloaded_bytes < 0 then
    raise exception 'Tamaño de archivo descargado no válido.' using errcode = '22023';
  end if;
  if downloaded_blake3 is null or downloaded_blake3 !~ '^[a-z2-7]{52}$' then
    raise exception 'Hash BLAKE3 no válido.' using errcode = '22023';
  end if;
  select * into original from public.tracks t where t.id = request.track_id;

  insert into public.tracks as t
         (owner_id, folder_id, source_relative_path, shared_subpath, file_name, title, artist,
          album, version, genre, bpm, musical_key, release_year, metadata_comment,
          metadata_origin, audio_format, bytes, blake3, available, catalog_visible,
          is_downloaded_copy, source_track_id)
  values (me.id, target_folder, name, '', name,
          coalesce(original.title, coalesce(nullif(substring(name from '^(.+)\.[^.]*$'), ''), name)),
          original.artist, original.album, original.version, original.genre, original.bpm,
          original.musical_key, original.release_year, original.metadata_comment,
          coalesce(original.metadata_origin, 'filename'),
          coalesce(upper(substring(name from '\.([^./]{1,16})$')), original.audio_format),
          downloaded_bytes, downloaded_blake3, true, true, true, original.id)
  on conflict (owner_id, folder_id, source_relative_path) do update set
    bytes = excluded.bytes, blake3 = excluded.blake3, available = true, catalog_visible = true,
    is_downloaded_copy = true, source_track_id = excluded.source_track_id, updated_at = now()
  returning t.id into new_id;
  return new_id;
end
$$;

-- The owner's offer of one of their tracks: the ticket of their node and the content hash.
create or replace function public.publish_file_offer(
  target_track uuid, p_endpoint_id text, p_p2p_ticket text, p_blake3 text)
returns public.file_offers
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
  offer public.file_offers;
begin
  if not exists (select 1 from public.tracks t where t.id = target_track and t.owner_id = me.id) then
    raise exception 'Archivo no encontrado entre tus archivos publicados.' using errcode = 'P0002';
  end if;
  if p_endpoint_id is null or p_endpoint_id !~ '^[0-9a-f]{64}$' then
    raise exception 'Identidad P2P no válida.' using errcode = '22023';
  end if;
  if djt_private.clean(p_p2p_ticket) is null or char_length(p_p2p_ticket) > 4096 then
    raise exception 'Ticket P2P no válido.' using errcode = '22023';
  end if;
  if p_blake3 is null or p_blake3 !~ '^[a-z2-7]{52}$' then
    raise exception 'Hash BLAKE3 no válido.' using errcode = '22023';
  end if;

  update public.tracks t set blake3 = p_blake3, updated_at = now()
   where t.id = target_track and t.blake3 is distinct from p_blake3;

  insert into public.file_offers as o (track_id, owner_id, p2p_ticket, endpoint_id, blake3, available, last_seen_at)
  values (target_track, me.id, btrim(p_p2p_ticket), p_endpoint_id, p_blake3, true, now())
  on conflict (track_id, owner_id) do update set
    p2p_ticket = excluded.p2p_ticket, endpoint_id = excluded.endpoint_id, blake3 = excluded.blake3,
    available = true, last_seen_at = now()
  returning * into offer;
  return offer;
end
$$;

-- Presence -----------------------------------------------------------------------------------

create or replace function public.heartbeat_dj_presence(p_endpoint_id text)
returns void
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
begin
  if p_endpoint_id is null or p_endpoint_id !~ '^[0-9a-f]{64}$' then
    raise exception 'Identidad P2P no válida.' using errcode = '22023';
  end if;
  insert into public.dj_presence (user_id, endpoint_id, last_seen_at)
  values (me.id, p_endpoint_id, now())
  on conflict (user_id) do update set endpoint_id = excluded.endpoint_id, last_seen_at = now();
end
$$;

-- Charts -------------------------------------------------------------------------------------
-- One client at a time refreshes: the lease lasts 3 minutes, and charts are refreshed at most
-- every 30 minutes.
create or replace function public.claim_chart_refresh()
returns boolean
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
begin
  update public.chart_refresh_lease l
     set holder_id = me.id, lease_expires_at = now() + interval '3 minutes'
   where l.id
     and (l.lease_expires_at is null or l.lease_expires_at < now())
     and (l.last_refreshed_at is null or l.last_refreshed_at < now() - interval '30 minutes');
  return found;
end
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
  if exists (select 1 from jsonb_array_elements(items) e
              where djt_private.json_text(e -> 'title', 1024) is null
                 or djt_private.json_text(e -> 'source_name', 256) is null
                 or coalesce(djt_private.json_bigint(e -> 'rank'), 0) not between 1 and 100000) then
    raise exception 'Cada entrada de charts necesita título, fuente y posición.' using errcode = '22023';
  end if;

  delete from public.chart_entries where true;
  insert into public.chart_entries (genre, rank, title, artist, source_name, source_url,
                                    source_item_id, image_url, published_at, fetched_at)
  select djt_private.json_text(e -> 'genre', 128),
         djt_private.json_bigint(e -> 'rank')::integer,
         djt_private.json_text(e -> 'title', 1024),
         djt_private.json_text(e -> 'artist', 1024),
         djt_private.json_text(e -> 'source_name', 256),
         djt_private.json_text(e -> 'source_url', 2048),
         djt_private.json_text(e -> 'source_item_id', 512),
         djt_private.json_text(e -> 'image_url', 2048),
         case when e ->> 'published_at' ~ '^\d{4}-\d{2}-\d{2}([T ][0-9:.]+)?(Z|[+-]\d{2}(:?\d{2})?)?$'
              then (e ->> 'published_at')::timestamptz end,
         now()
    from jsonb_array_elements(items) e;
  get diagnostics stored = row_count;

  update public.chart_refresh_lease l
     set holder_id = null, lease_expires_at = null, last_refreshed_at = now()
   where l.id;
  return stored;
end
$$;

-- Releases -----------------------------------------------------------------------------------

-- Callable before sign-in: the update check runs on the sign-in screen too.
create or replace function public.get_latest_app_release(target_platform text)
returns setof public.app_releases
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select * from public.app_releases r
   where r.platform = left(target_platform, 64) and r.withdrawn_at is null
   order by r.version_order desc, r.published_at desc
   limit 1
$$;

-- The member's own profile ------------------------------------------------------------------
-- Null leaves a field as it is; an empty text clears it.
create or replace function public.update_my_profile(
  new_artist_name text default null, new_photo_url text default null, new_bio text default null,
  new_city text default null, new_country text default null, new_professional_link text default null)
returns public.profiles
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
  name text := djt_private.clean(new_artist_name);
  photo text := djt_private.clean(new_photo_url);
  link text := djt_private.clean(new_professional_link);
  result public.profiles;
begin
  if new_artist_name is not null and (name is null or char_length(name) < 2 or char_length(name) > 80) then
    raise exception 'El nombre de DJ debe tener entre 2 y 80 caracteres.' using errcode = '22023';
  end if;
  if photo is not null and (char_length(photo) > 2048 or photo !~* '^https?://[^\s]+$') then
    raise exception 'La dirección de la foto no es válida.' using errcode = '22023';
  end if;
  if char_length(djt_private.clean(new_bio)) > 1000 then
    raise exception 'La biografía admite como máximo 1000 caracteres.' using errcode = '22023';
  end if;
  if char_length(djt_private.clean(new_city)) > 80 or char_length(djt_private.clean(new_country)) > 80 then
    raise exception 'La ciudad y el país admiten como máximo 80 caracteres.' using errcode = '22023';
  end if;
  if link is not null and char_length(link) > 500 then
    raise exception 'El enlace profesional admite como máximo 500 caracteres.' using errcode = '22023';
  end if;

  update public.profiles p set
    artist_name = coalesce(name, p.artist_name),
    photo_url = case when new_photo_url is null then p.photo_url else photo end,
    bio = case when new_bio is null then p.bio else djt_private.clean(new_bio) end,
    city = case when new_city is null then p.city else djt_private.clean(new_city) end,
    country = case when new_country is null then p.country else djt_private.clean(new_country) end,
    professional_link = case when new_professional_link is null then p.professional_link else link end
  where p.id = me.id
  returning * into result;
  return result;
end
$$;
