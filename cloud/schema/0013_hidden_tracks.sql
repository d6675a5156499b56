-- A track its owner hid from the catalogue is not requestable, by procedure or by a direct
-- insert: otherwise a request by id would also open the whole row to the requester.

create or replace function djt_private.is_requestable_track(target_track uuid, sender uuid) returns boolean
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select exists (select 1 from public.tracks t
                  where t.id = target_track and t.owner_id = sender and t.available and t.catalog_visible
                    and djt_private.member_is_active(sender))
$$;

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
  if track.id is null or not track.available or not track.catalog_visible then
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
