-- Rooms and direct conversations.

-- Public groups hold every active member: on creation, and whenever a member becomes active.
create or replace function djt_private.fill_public_group() returns trigger
language plpgsql security definer
set search_path = pg_catalog, public
as $$
begin
  if new.visibility = 'public' and new.archived_at is null then
    insert into public.group_members (group_id, user_id, member_role)
    select new.id, p.id, 'member'
      from public.profiles p
     where djt_private.member_is_active(p.id)
    on conflict (group_id, user_id) do nothing;
  end if;
  return null;
end
$$;

create trigger fill_public_group
  after insert or update of visibility, archived_at on public.groups
  for each row execute function djt_private.fill_public_group();

create or replace function djt_private.join_public_groups() returns trigger
language plpgsql security definer
set search_path = pg_catalog, public
as $$
begin
  if djt_private.member_is_active(new.id) then
    insert into public.group_members (group_id, user_id, member_role)
    select g.id, new.id, 'member'
      from public.groups g
     where g.visibility = 'public' and g.archived_at is null
    on conflict (group_id, user_id) do nothing;
  end if;
  return null;
end
$$;

create trigger join_public_groups
  after insert or update of status, subscription_expires_at on public.profiles
  for each row execute function djt_private.join_public_groups();

create or replace function public.create_chat_group(group_name text, group_visibility text default 'public')
returns uuid
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
  name text := djt_private.clean(group_name);
  visibility text := coalesce(djt_private.clean(group_visibility), 'public');
  new_id uuid;
begin
  if name is null or char_length(name) < 2 then
    raise exception 'El nombre del grupo debe tener al menos 2 caracteres.' using errcode = '22023';
  end if;
  if char_length(name) > 80 then
    raise exception 'El nombre del grupo admite como máximo 80 caracteres.' using errcode = '22023';
  end if;
  if visibility not in ('public', 'private') then
    raise exception 'La visibilidad del grupo debe ser pública o privada.' using errcode = '22023';
  end if;
  if visibility = 'private' and me.role not in ('owner', 'admin', 'moderator') then
    raise exception 'Solo moderadores y administradores pueden crear grupos privados.' using errcode = '42501';
  end if;
  insert into public.groups (name, visibility, created_by)
  values (name, visibility, me.id)
  returning id into new_id;
  -- The creator owns the group (the public-group trigger may already have added them).
  insert into public.group_members (group_id, user_id, member_role)
  values (new_id, me.id, 'owner')
  on conflict (group_id, user_id) do update set member_role = 'owner', removed_at = null;
  return new_id;
end
$$;

-- Vetoes one message for everyone, with a reason kept in the row and the audit trail.
create or replace function public.moderate_message(target_message uuid, reason text)
returns void
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
  why text := djt_private.clean(reason);
  message public.messages;
  group_name text;
begin
  if why is null then
    raise exception 'El motivo es obligatorio para retirar un mensaje.' using errcode = '22023';
  end if;
  if char_length(why) > 500 then
    raise exception 'El motivo admite como máximo 500 caracteres.' using errcode = '22023';
  end if;
  select * into message from public.messages m where m.id = target_message for update;
  if message.id is null or message.removed_at is not null then
    raise exception 'El mensaje no existe o ya fue retirado.' using errcode = 'P0002';
  end if;
  if not djt_private.can_manage_group(message.group_id) then
    raise exception 'Solo propietarios y moderadores del grupo o administradores pueden vetar mensajes.'
      using errcode = '42501';
  end if;
  update public.messages m
     set removed_at = now(), removed_by = me.id, removal_reason = why
   where m.id = message.id;
  select g.name into group_name from public.groups g where g.id = message.group_id;
  perform djt_private.audit(me, 'moderate_message', 'message', message.id::text,
    format('Mensaje vetado en «%s»: %s', group_name, why),
    jsonb_build_object('group_id', message.group_id, 'sender_id', message.sender_id, 'reason', why),
    case when me.role in ('owner', 'admin') then me.role else 'moderator' end);
end
$$;

-- The one conversation between the caller and another active member.
create or replace function public.open_direct_conversation(target_user uuid)
returns text
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
  low uuid;
  high uuid;
  conversation uuid;
begin
  if target_user is null or target_user = me.id then
    raise exception 'Elige a otro DJ para conversar.' using errcode = '22023';
  end if;
  if not djt_private.member_is_active(target_user) then
    raise exception 'Ese DJ no tiene una cuenta activa.' using errcode = 'P0002';
  end if;
  low := least(me.id, target_user);
  high := greatest(me.id, target_user);
  insert into public.direct_conversations (user_low, user_high)
  values (low, high)
  on conflict (user_low, user_high) do nothing
  returning id into conversation;
  if conversation is null then
    select d.id into conversation from public.direct_conversations d
     where d.user_low = low and d.user_high = high;
  end if;
  return conversation::text;
end
$$;
