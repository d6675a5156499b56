-- Accounts: the profile made for every new auth user, the entry rule, the protected owner,
-- and the helpers every access rule and procedure uses. Helpers live in djt_private, a schema
-- the REST layer does not expose, so they are never callable as remote procedures.

create schema if not exists djt_private;
revoke all on schema djt_private from public;
grant usage on schema djt_private to anon, authenticated, service_role;

-- The entry rule: active, with an access period that is set and still running.
create or replace function djt_private.member_is_active(member uuid) returns boolean
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select coalesce((
    select p.status = 'active' and p.subscription_expires_at is not null
           and p.subscription_expires_at > now()
      from public.profiles p where p.id = member), false)
$$;

create or replace function djt_private.caller_is_active() returns boolean
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select djt_private.member_is_active(auth.uid())
$$;

-- The caller's role when the caller passes the entry rule, else null.
create or replace function djt_private.caller_role() returns text
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select p.role from public.profiles p
   where p.id = auth.uid() and djt_private.member_is_active(p.id)
$$;

create or replace function djt_private.caller_is_staff() returns boolean
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select coalesce(djt_private.caller_role() in ('owner', 'admin'), false)
$$;

-- Raises unless the caller passes the entry rule; returns the caller's profile.
create or replace function djt_private.require_active_member() returns public.profiles
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles;
begin
  select * into me from public.profiles where id = auth.uid();
  if me.id is null or not djt_private.member_is_active(me.id) then
    raise exception 'Cuenta no activa. Un administrador debe autorizar tu acceso.'
      using errcode = '42501';
  end if;
  return me;
end
$$;

-- Raises unless the caller is an active "owner" or "admin" (or only "owner").
create or replace function djt_private.require_staff(owner_only boolean default false)
returns public.profiles
language plpgsql stable security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
begin
  if owner_only and me.role <> 'owner' then
    raise exception 'Solo el administrador protegido puede hacer este cambio.' using errcode = '42501';
  end if;
  if me.role not in ('owner', 'admin') then
    raise exception 'Solo los administradores pueden hacer este cambio.' using errcode = '42501';
  end if;
  return me;
end
$$;

-- One row of the audit trail for the caller's action.
create or replace function djt_private.audit(
  actor public.profiles, action text, target_type text, target_id text, summary text,
  details jsonb default '{}'::jsonb, acting_role text default null)
returns void
language sql security definer
set search_path = pg_catalog, public
as $$
  insert into public.admin_audit_log (actor_id, actor_name, actor_role, action, target_type,
                                      target_id, summary, details)
  values (actor.id, actor.artist_name, coalesce(acting_role, actor.role), action, target_type,
          target_id, left(summary, 2000), coalesce(details, '{}'::jsonb))
$$;

-- Trims a text and turns an empty result into null.
create or replace function djt_private.clean(value text) returns text
language sql immutable
set search_path = pg_catalog
as $$
  select nullif(btrim(value, E' \t\r\n'), '')
$$;

-- New accounts ------------------------------------------------------------------------------

create or replace function djt_private.create_profile_for_new_user() returns trigger
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  meta jsonb := coalesce(new.raw_user_meta_data, '{}'::jsonb);
  name text := left(djt_private.clean(meta ->> 'artist_name'), 80);
  link text := left(djt_private.clean(meta ->> 'professional_link'), 500);
begin
  if name is null or char_length(name) < 2 then
    name := left(coalesce(djt_private.clean(split_part(new.email, '@', 1)), 'DJ'), 80);
  end if;
  insert into public.profiles (id, email, artist_name, professional_link, role, status)
  values (new.id, new.email, name, link, 'dj', 'pending')
  on conflict (id) do nothing;
  return new;
end
$$;

create trigger on_auth_user_created
  after insert on auth.users
  for each row execute function djt_private.create_profile_for_new_user();

create or replace function djt_private.follow_auth_email() returns trigger
language plpgsql security definer
set search_path = pg_catalog, public
as $$
begin
  update public.profiles set email = new.email where id = new.id;
  return new;
end
$$;

create trigger on_auth_user_email_changed
  after update of email on auth.users
  for each row when (old.email is distinct from new.email)
  execute function djt_private.follow_auth_email();

-- The protected owner -----------------------------------------------------------------------

-- Nobody changes the owner's role, status or period, and nobody else becomes owner, except
-- through djt_private.establish_owner (run by the cloud's administrative command).
create or replace function djt_private.guard_profile() returns trigger
language plpgsql
set search_path = pg_catalog, public
as $$
declare
  setup boolean := coalesce(current_setting('djt.owner_setup', true), '') = 'on';
begin
  if tg_op = 'DELETE' then
    if old.role = 'owner' and not setup then
      raise exception 'La cuenta protegida no se puede eliminar.' using errcode = '42501';
    end if;
    return old;
  end if;
  if new.id <> old.id then
    raise exception 'El identificador de un perfil no cambia.' using errcode = '42501';
  end if;
  if not setup and (old.role = 'owner' or new.role = 'owner')
     and (new.role is distinct from old.role or new.status is distinct from old.status
          or new.subscription_expires_at is distinct from old.subscription_expires_at) then
    raise exception 'La cuenta protegida no se puede modificar.' using errcode = '42501';
  end if;
  new.updated_at := now();
  return new;
end
$$;

create trigger guard_profile
  before update or delete on public.profiles
  for each row execute function djt_private.guard_profile();

create or replace function djt_private.guard_profile_insert() returns trigger
language plpgsql
set search_path = pg_catalog, public
as $$
begin
  if new.role = 'owner' and coalesce(current_setting('djt.owner_setup', true), '') <> 'on' then
    raise exception 'La cuenta protegida solo se crea con el comando administrativo.' using errcode = '42501';
  end if;
  return new;
end
$$;

create trigger guard_profile_insert
  before insert on public.profiles
  for each row execute function djt_private.guard_profile_insert();

-- Makes an existing account the protected owner: active, with a permanent period. Refuses when
-- another account already is the owner. Not reachable from the API roles.
create or replace function djt_private.establish_owner(account uuid) returns public.profiles
language plpgsql
set search_path = pg_catalog, public
as $$
declare
  result public.profiles;
begin
  if exists (select 1 from public.profiles where role = 'owner' and id <> account) then
    raise exception 'another account is already the owner';
  end if;
  perform set_config('djt.owner_setup', 'on', true);
  update public.profiles
     set role = 'owner', status = 'active',
         subscription_expires_at = '2099-12-31 23:59:59+00', reviewed_at = now()
   where id = account
  returning * into result;
  perform set_config('djt.owner_setup', 'off', true);
  if result.id is null then
    raise exception 'no profile for account %', account;
  end if;
  return result;
end
$$;

revoke all on function djt_private.establish_owner(uuid) from public, anon, authenticated;

-- The audit trail is append-only ------------------------------------------------------------

create or replace function djt_private.refuse_audit_change() returns trigger
language plpgsql
as $$
begin
  raise exception 'El registro de auditoría no se puede modificar ni borrar.' using errcode = '42501';
end
$$;

create trigger admin_audit_log_append_only
  before update or delete on public.admin_audit_log
  for each row execute function djt_private.refuse_audit_change();

create trigger admin_audit_log_no_truncate
  before truncate on public.admin_audit_log
  for each statement execute function djt_private.refuse_audit_change();

-- Keeping updated_at ------------------------------------------------------------------------

create or replace function djt_private.touch_updated_at() returns trigger
language plpgsql
as $$
begin
  new.updated_at := now();
  return new;
end
$$;

create trigger touch_updated_at before update on public.music_folders
  for each row execute function djt_private.touch_updated_at();
create trigger touch_updated_at before update on public.file_offers
  for each row execute function djt_private.touch_updated_at();
create trigger touch_updated_at before update on public.groups
  for each row execute function djt_private.touch_updated_at();

-- Helpers are for policies and procedures only.
revoke all on all functions in schema djt_private from public;
grant execute on function
  djt_private.member_is_active(uuid), djt_private.caller_is_active(), djt_private.caller_role(),
  djt_private.caller_is_staff(), djt_private.clean(text)
  to anon, authenticated, service_role;
