-- Administration: the panel's lists and actions. Every action writes one audit row; nobody acts
-- on the protected owner's account or on their own; periods and folders are the owner's alone.

-- The member an administrator acts on, locked for the change.
create or replace function djt_private.admin_target(me public.profiles, target_user uuid)
returns public.profiles
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  target public.profiles;
begin
  select * into target from public.profiles p where p.id = target_user for update;
  if target.id is null then
    raise exception 'Miembro no encontrado.' using errcode = 'P0002';
  end if;
  if target.role = 'owner' then
    raise exception 'La cuenta protegida no se puede modificar.' using errcode = '42501';
  end if;
  if target.id = me.id then
    raise exception 'No puedes cambiar tu propia cuenta desde el panel.' using errcode = '42501';
  end if;
  return target;
end
$$;

-- Lists --------------------------------------------------------------------------------------

create or replace function public.admin_list_profiles()
returns table (id uuid, artist_name text, photo_url text, role text, status text, email text,
               subscription_expires_at timestamptz, professional_link text, city text,
               country text, created_at timestamptz, updated_at timestamptz)
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
#variable_conflict use_column
begin
  perform djt_private.require_staff();
  return query
  select p.id, p.artist_name, p.photo_url, p.role, p.status, p.email, p.subscription_expires_at,
         p.professional_link, p.city, p.country, p.created_at, p.updated_at
    from public.profiles p
   order by (p.role = 'owner') desc, (p.status = 'pending') desc, p.artist_name, p.id;
end
$$;

create or replace function public.admin_list_music_folders()
returns table (folder_id uuid, folder_name text, artist_name text, owner_id uuid, file_count bigint,
               browser_visible boolean, enabled boolean, indexing_state text, created_at timestamptz)
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
#variable_conflict use_column
begin
  perform djt_private.require_staff();
  return query
  select f.id, f.display_name, p.artist_name, f.owner_id,
         (select count(*) from public.tracks t
           where t.folder_id = f.id and t.available and t.catalog_visible),
         f.browser_visible, f.enabled, f.indexing_state, f.created_at
    from public.music_folders f
    join public.profiles p on p.id = f.owner_id
   order by p.artist_name, f.display_name, f.id;
end
$$;

create or replace function public.admin_list_chat_groups()
returns table (group_id uuid, group_name text, visibility text, creator_name text,
               member_count bigint, message_count bigint, created_at timestamptz,
               archived_at timestamptz)
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
#variable_conflict use_column
begin
  perform djt_private.require_staff();
  return query
  select g.id, g.name, g.visibility, coalesce(p.artist_name, 'DJ'),
         (select count(*) from public.group_members m where m.group_id = g.id and m.removed_at is null),
         (select count(*) from public.messages m where m.group_id = g.id and m.removed_at is null),
         g.created_at, g.archived_at
    from public.groups g
    left join public.profiles p on p.id = g.created_by
   order by g.created_at, g.id;
end
$$;

create or replace function public.admin_list_activity(page_offset integer default 0, page_limit integer default 200)
returns table (activity_id uuid, actor_name text, actor_role text, action text, summary text,
               created_at timestamptz)
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
#variable_conflict use_column
begin
  perform djt_private.require_staff();
  perform djt_private.check_page(page_offset, page_limit);
  return query
  select a.id, a.actor_name, a.actor_role, a.action, a.summary, a.created_at
    from public.admin_audit_log a
   order by a.created_at desc, a.id
  offset page_offset limit page_limit;
end
$$;

create or replace function public.admin_list_catalog_refresh_requests(page_limit integer default 100)
returns table (request_id uuid, target_user_id uuid, artist_name text, status text,
               changed_files integer, failure_message text, created_at timestamptz,
               completed_at timestamptz)
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
#variable_conflict use_column
begin
  perform djt_private.require_staff();
  perform djt_private.check_page(0, page_limit);
  return query
  select r.id, r.target_user_id, coalesce(p.artist_name, 'DJ'), r.status, r.changed_files,
         r.failure_message, r.created_at, r.completed_at
    from public.catalog_refresh_requests r
    left join public.profiles p on p.id = r.target_user_id
   order by r.created_at desc, r.id
   limit page_limit;
end
$$;

-- Members ------------------------------------------------------------------------------------

-- Approves, reactivates or suspends a member. Approval grants an access period: the owner
-- chooses it (1 to 3660 days), an admin always gives 30 days. A period already running longer
-- is kept.
create or replace function public.review_profile(
  target_user uuid, new_status text, new_role text default null,
  subscription_days integer default null, note text default null)
returns void
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_staff();
  target public.profiles := djt_private.admin_target(me, target_user);
  days integer;
  role_after text := coalesce(djt_private.clean(new_role), target.role);
  why text := left(djt_private.clean(note), 500);
  expires timestamptz := target.subscription_expires_at;
begin
  if new_status not in ('active', 'suspended') then
    raise exception 'Estado no válido: usa active o suspended.' using errcode = '22023';
  end if;
  if role_after not in ('admin', 'moderator', 'dj') then
    raise exception 'Rol no válido.' using errcode = '22023';
  end if;
  if new_status = 'active' then
    if me.role = 'owner' then
      days := coalesce(subscription_days, 30);
      if days < 1 or days > 3660 then
        raise exception 'El periodo de acceso debe estar entre 1 y 3660 días.' using errcode = '22023';
      end if;
    else
      if subscription_days is not null and subscription_days <> 30 then
        raise exception 'Solo el administrador protegido puede elegir otro periodo que 30 días.'
          using errcode = '42501';
      end if;
      days := 30;
    end if;
    expires := greatest(coalesce(expires, now()), now() + make_interval(days => days));
  end if;

  update public.profiles p
     set status = new_status, role = role_after, subscription_expires_at = expires,
         reviewed_at = now(), reviewed_by = me.id
   where p.id = target.id;

  perform djt_private.audit(me, 'review_profile', 'profile', target.id::text,
    case when new_status = 'active'
         then format('Autorizó a %s por %s días', target.artist_name, days)
         else format('Estado %s asignado a %s', new_status, target.artist_name) end
      || coalesce(' · ' || why, ''),
    jsonb_build_object('status_before', target.status, 'status_after', new_status,
                       'role_before', target.role, 'role_after', role_after,
                       'subscription_expires_at', expires, 'note', why));
end
$$;

create or replace function public.admin_set_profile_role(target_user uuid, new_role text, reason text default null)
returns void
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_staff();
  target public.profiles := djt_private.admin_target(me, target_user);
  why text := coalesce(left(djt_private.clean(reason), 500), 'Cambio autorizado desde el panel de Admin');
begin
  if new_role is null or new_role not in ('admin', 'moderator', 'dj') then
    raise exception 'Rol no válido: usa admin, moderator o dj.' using errcode = '22023';
  end if;
  update public.profiles p set role = new_role where p.id = target.id;
  perform djt_private.audit(me, 'set_profile_role', 'profile', target.id::text,
    format('Cambió el rol de %s de %s a %s · %s', target.artist_name, target.role, new_role, why),
    jsonb_build_object('role_before', target.role, 'role_after', new_role, 'reason', why));
end
$$;

-- Extends a member's access period (owner only); "permanent" runs to the end of 2099.
create or replace function public.set_member_subscription(
  target_user uuid, additional_days integer default null, permanent boolean default false)
returns void
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_staff(true);
  target public.profiles := djt_private.admin_target(me, target_user);
  expires timestamptz;
begin
  if coalesce(permanent, false) then
    expires := '2099-12-31 23:59:59+00';
  else
    if additional_days is null or additional_days < 1 or additional_days > 3660 then
      raise exception 'Los días adicionales deben estar entre 1 y 3660.' using errcode = '22023';
    end if;
    expires := greatest(coalesce(target.subscription_expires_at, now()), now())
               + make_interval(days => additional_days);
  end if;
  update public.profiles p set subscription_expires_at = expires where p.id = target.id;
  perform djt_private.audit(me, 'set_member_subscription', 'profile', target.id::text,
    case when coalesce(permanent, false)
         then format('Suscripción permanente para %s', target.artist_name)
         else format('Agregó %s días a %s', additional_days, target.artist_name) end,
    jsonb_build_object('expires_before', target.subscription_expires_at, 'expires_after', expires));
end
$$;

-- Folders (owner only) -----------------------------------------------------------------------

create or replace function public.set_folder_browser_visibility(target_folder uuid, is_visible boolean)
returns void
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_staff(true);
  folder public.music_folders;
  artist text;
begin
  if is_visible is null then
    raise exception 'Indica si la carpeta es visible.' using errcode = '22023';
  end if;
  update public.music_folders f set browser_visible = is_visible
   where f.id = target_folder
  returning * into folder;
  if folder.id is null then
    raise exception 'Carpeta no encontrada.' using errcode = 'P0002';
  end if;
  select p.artist_name into artist from public.profiles p where p.id = folder.owner_id;
  perform djt_private.audit(me, 'set_folder_browser_visibility', 'music_folder', folder.id::text,
    format('%s la carpeta «%s» de %s en Browser Files',
           case when is_visible then 'Mostró' else 'Ocultó' end, folder.display_name, artist),
    jsonb_build_object('browser_visible', is_visible, 'owner_id', folder.owner_id));
end
$$;

create or replace function public.admin_remove_music_folder(target_folder uuid)
returns jsonb
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_staff(true);
  folder public.music_folders;
  artist text;
  tracks_count bigint;
  offers_count bigint;
  transfers_count bigint;
begin
  select * into folder from public.music_folders f where f.id = target_folder for update;
  if folder.id is null then
    raise exception 'Carpeta no encontrada.' using errcode = 'P0002';
  end if;
  select p.artist_name into artist from public.profiles p where p.id = folder.owner_id;
  select count(*) into tracks_count from public.tracks t where t.folder_id = folder.id;
  select count(*) into offers_count from public.file_offers o
    join public.tracks t on t.id = o.track_id where t.folder_id = folder.id;
  select count(*) into transfers_count from public.transfers x
    join public.tracks t on t.id = x.track_id where t.folder_id = folder.id;
  -- Tracks, their offers and transfers go with the folder (foreign keys cascade).
  delete from public.music_folders f where f.id = folder.id;
  perform djt_private.audit(me, 'remove_music_folder', 'music_folder', folder.id::text,
    format('Removió la carpeta «%s» de %s (%s archivos)', folder.display_name, artist, tracks_count),
    jsonb_build_object('owner_id', folder.owner_id, 'deleted_tracks', tracks_count,
                       'deleted_offers', offers_count, 'deleted_transfers', transfers_count));
  return jsonb_build_object('removed', true, 'deleted_tracks', tracks_count,
                            'deleted_offers', offers_count, 'deleted_transfers', transfers_count);
end
$$;

-- Groups and refresh requests ---------------------------------------------------------------

create or replace function public.admin_delete_chat_group(target_group uuid)
returns jsonb
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_staff();
  target public.groups;
  members_count bigint;
  messages_count bigint;
begin
  select * into target from public.groups g where g.id = target_group for update;
  if target.id is null then
    raise exception 'Grupo no encontrado.' using errcode = 'P0002';
  end if;
  select count(*) into members_count from public.group_members m where m.group_id = target.id;
  select count(*) into messages_count from public.messages m where m.group_id = target.id;
  delete from public.groups g where g.id = target.id;
  perform djt_private.audit(me, 'delete_chat_group', 'group', target.id::text,
    format('Eliminó el grupo «%s» (%s miembros, %s mensajes)', target.name, members_count, messages_count),
    jsonb_build_object('visibility', target.visibility, 'deleted_members', members_count,
                       'deleted_messages', messages_count));
  return jsonb_build_object('deleted_members', members_count, 'deleted_messages', messages_count);
end
$$;

-- Asks one member's computer (or every active member's) to publish new and changed files again.
-- A member who already has a request waiting gets no second one but is counted.
create or replace function public.admin_request_catalog_refresh(target_user uuid default null)
returns integer
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_staff();
  reached integer;
  artist text;
begin
  if target_user is not null and not djt_private.member_is_active(target_user) then
    raise exception 'Ese DJ no tiene una cuenta activa.' using errcode = 'P0002';
  end if;
  with targets as (
    select p.id from public.profiles p
     where (target_user is null or p.id = target_user) and djt_private.member_is_active(p.id)
  ), created as (
    insert into public.catalog_refresh_requests (target_user_id, requested_by)
    select t.id, me.id from targets t
     where not exists (select 1 from public.catalog_refresh_requests r
                        where r.target_user_id = t.id and r.status = 'pending')
    returning 1
  )
  select count(*) into reached from targets;
  if target_user is not null then
    select p.artist_name into artist from public.profiles p where p.id = target_user;
  end if;
  perform djt_private.audit(me, 'request_catalog_refresh',
    case when target_user is null then 'network' else 'profile' end, target_user::text,
    case when target_user is null then format('Solicitó actualización incremental a toda la red (%s DJs)', reached)
         else format('Solicitó actualización incremental a %s', artist) end,
    jsonb_build_object('reached', reached));
  return reached;
end
$$;
