-- Rules a member's own client cannot bend: transfer moves by party, a spent download stays
-- spent, private profile and folder columns, change notices only for readable rows, and clean,
-- unique DJ names.

-- Transfers: who may move a request where ---------------------------------------------------
-- A completed download spends one credit for good. The record is kept apart from the row, so
-- no later status (and no removal of the original's folder) gives the credit back.
create table djt_private.spent_downloads (
  transfer_id uuid primary key,
  receiver_id uuid not null references public.profiles (id) on delete cascade,
  spent_at timestamptz not null default now()
);
create index spent_downloads_receiver on djt_private.spent_downloads (receiver_id);

insert into djt_private.spent_downloads (transfer_id, receiver_id, spent_at)
select x.id, x.receiver_id, coalesce(x.completed_at, x.updated_at)
  from public.transfers x where x.status = 'completed'
on conflict do nothing;

-- used = spent downloads; reserved = open requests not already spent (a completed download
-- that a failed follow-up step sets back to "waiting" is not counted twice).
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
      (select count(*) from djt_private.spent_downloads s where s.receiver_id = member) as used,
      (select count(*) from public.transfers x
        where x.receiver_id = member and x.status in ('queued', 'waiting', 'downloading', 'verifying')
          and not exists (select 1 from djt_private.spent_downloads s where s.transfer_id = x.id)) as reserved
  )
  select c.unlimited,
         case when c.unlimited then null else greatest(20 + c.shared / 10 - c.used - c.reserved, 0) end,
         c.shared, c.used, c.reserved
    from counts c
$$;

-- Raises when the member has no credit left; callers hold the member's credit lock.
create or replace function djt_private.require_transfer_credit(member uuid) returns void
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  credit record;
begin
  select * into credit from djt_private.download_credit(member);
  if not credit.unlimited and credit.available_credits <= 0 then
    raise exception 'No te quedan créditos de descarga. Comparte más archivos originales: 20 créditos base + 1 adicional por cada 10 archivos originales compartidos.'
      using errcode = '42501';
  end if;
end
$$;

create or replace function djt_private.lock_transfer_credit(member uuid) returns void
language sql
set search_path = pg_catalog
as $$
  select pg_advisory_xact_lock(hashtextextended('djt-transfer-credit:' || member::text, 0))
$$;

create or replace function djt_private.check_transfer_credit() returns trigger
language plpgsql security definer
set search_path = pg_catalog, public
as $$
begin
  perform djt_private.lock_transfer_credit(new.receiver_id);
  if new.status in ('queued', 'waiting', 'downloading', 'verifying') then
    perform djt_private.require_transfer_credit(new.receiver_id);
  end if;
  new.requested_at := now();
  new.updated_at := now();
  return new;
end
$$;

-- The requester moves their request anywhere (their own credit pays for it); reopening a
-- request that ended and was never spent needs credit, as a new request does. The owner of
-- the file only marks an open request ready ("queued") or not ready ("waiting"), with a note.
create or replace function djt_private.guard_transfer_update() returns trigger
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  caller uuid := auth.uid();
  open_states constant text[] := array['queued', 'waiting', 'downloading', 'verifying'];
begin
  if new.track_id is distinct from old.track_id or new.sender_id is distinct from old.sender_id
     or new.receiver_id is distinct from old.receiver_id then
    raise exception 'Una solicitud de descarga no cambia de archivo ni de DJ.' using errcode = '42501';
  end if;
  if caller is not null and caller = old.sender_id then
    if not (old.status = any (open_states)) or new.status not in ('queued', 'waiting')
       or new.received_bytes is distinct from old.received_bytes
       or new.retry_count is distinct from old.retry_count
       or new.last_attempt_at is distinct from old.last_attempt_at
       or new.completed_at is distinct from old.completed_at then
      raise exception 'El DJ emisor solo puede marcar una solicitud abierta como lista o en espera.'
        using errcode = '42501';
    end if;
  end if;
  if not (old.status = any (open_states)) and new.status = any (open_states)
     and not exists (select 1 from djt_private.spent_downloads s where s.transfer_id = old.id) then
    perform djt_private.lock_transfer_credit(old.receiver_id);
    perform djt_private.require_transfer_credit(old.receiver_id);
  end if;
  return new;
end
$$;

create trigger guard_transfer_update
  before update on public.transfers
  for each row execute function djt_private.guard_transfer_update();

create or replace function djt_private.record_spent_download() returns trigger
language plpgsql security definer
set search_path = pg_catalog, public
as $$
begin
  insert into djt_private.spent_downloads (transfer_id, receiver_id)
  values (new.id, new.receiver_id)
  on conflict do nothing;
  return null;
end
$$;

create trigger record_spent_download
  after insert or update of status on public.transfers
  for each row when (new.status = 'completed')
  execute function djt_private.record_spent_download();

-- Private columns ---------------------------------------------------------------------------
-- A member's e-mail, access period and reviewer are theirs and staff's: other members read the
-- public columns; the member reads their own row through get_my_profile, staff through the
-- administration lists.
revoke select on public.profiles from authenticated;
grant select (id, artist_name, role, status, photo_url, bio, city, country, professional_link,
              reviewed_at, created_at, updated_at)
  on public.profiles to authenticated;

-- The member's whole row, also before admission (the account-status screen reads the period).
create or replace function public.get_my_profile()
returns setof public.profiles
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select * from public.profiles p where p.id = auth.uid()
$$;
revoke execute on function public.get_my_profile() from public, anon;
grant execute on function public.get_my_profile() to authenticated, service_role;

-- A folder's local path names a place on its owner's disk: only the owner reads folder rows.
-- Staff list folders through admin_list_music_folders, which does not return the path.
drop policy music_folders_staff_read on public.music_folders;

-- DJ names and e-mails ----------------------------------------------------------------------
-- Control, bidirectional and invisible characters make two names look alike or reorder what
-- is shown around them; they are removed from names and refused in e-mails.
create or replace function djt_private.invisible_characters() returns text
language sql immutable
set search_path = pg_catalog
as $$
  select '[\u0000-\u001f\u007f-\u009f\u00ad\u034f\u061c\u115f\u1160\u17b4\u17b5\u180e\u200b-\u200f'
         '\u202a-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0\ufff0-\ufffb]'
$$;

create or replace function djt_private.clean_name(value text) returns text
language sql immutable
set search_path = pg_catalog
as $$
  select nullif(btrim(regexp_replace(regexp_replace(value, djt_private.invisible_characters(), '', 'g'),
                                     '\s+', ' ', 'g')), '')
$$;

-- Names stay as they are shown: cleaned on every write, whatever the path.
create or replace function djt_private.clean_profile_name() returns trigger
language plpgsql
set search_path = pg_catalog, public
as $$
begin
  new.artist_name := coalesce(left(djt_private.clean_name(new.artist_name), 80), 'DJ');
  return new;
end
$$;

create trigger clean_profile_name
  before insert or update of artist_name on public.profiles
  for each row execute function djt_private.clean_profile_name();

-- Names already stored: cleaned, and later copies of an existing name get a number.
update public.profiles p set artist_name = coalesce(left(djt_private.clean_name(p.artist_name), 80), 'DJ')
 where p.artist_name is distinct from coalesce(left(djt_private.clean_name(p.artist_name), 80), 'DJ');
with ranked as (
  select p.id, p.artist_name,
         row_number() over (partition by lower(p.artist_name)
                            order by (p.role = 'owner') desc, p.created_at, p.id) as n
    from public.profiles p
)
update public.profiles p set artist_name = left(r.artist_name, 70) || ' ' || r.n
  from ranked r where r.id = p.id and r.n > 1;

create unique index profiles_artist_name_unique on public.profiles (lower(artist_name));

-- The new account's name: a name in use is refused with the text the sign-up screen shows.
create or replace function djt_private.create_profile_for_new_user() returns trigger
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  meta jsonb := coalesce(new.raw_user_meta_data, '{}'::jsonb);
  name text := left(djt_private.clean_name(meta ->> 'artist_name'), 80);
  link text := left(djt_private.clean(meta ->> 'professional_link'), 500);
  fallback boolean := false;
begin
  if name is null or char_length(name) < 2 then
    name := left(coalesce(djt_private.clean_name(split_part(new.email, '@', 1)), 'DJ'), 80);
    fallback := true;
  end if;
  if exists (select 1 from public.profiles p where lower(p.artist_name) = lower(name) and p.id <> new.id) then
    if not fallback then
      raise exception 'Ese nombre de DJ ya está en uso. Elige otro.' using errcode = 'P0001';
    end if;
    -- A name taken from the e-mail is the member's to change later; it only has to be unique.
    name := left(name, 70) || ' ' || substr(replace(new.id::text, '-', ''), 1, 6);
  end if;
  insert into public.profiles (id, email, artist_name, professional_link, role, status)
  values (new.id, new.email, name, link, 'dj', 'pending')
  on conflict (id) do nothing;
  return new;
end
$$;

create or replace function djt_private.name_in_use(name text, member uuid) returns boolean
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select exists (select 1 from public.profiles p
                  where lower(p.artist_name) = lower(djt_private.clean_name(name)) and p.id <> member)
$$;

-- An e-mail with an invisible character could pass for another member's address. Checked when
-- it is written, so an account stored before this rule can still be administered.
create or replace function djt_private.check_profile_email() returns trigger
language plpgsql
set search_path = pg_catalog, public
as $$
begin
  if new.email ~ djt_private.invisible_characters() then
    raise exception 'El correo contiene caracteres invisibles o de control.' using errcode = '22023';
  end if;
  return new;
end
$$;

create trigger check_profile_email
  before insert or update of email on public.profiles
  for each row execute function djt_private.check_profile_email();

-- The profile's photo lives in the member's own folder of the cloud's "profile-photos" bucket.
create or replace function djt_private.own_photo_url(url text, member uuid) returns boolean
language sql immutable
set search_path = pg_catalog
as $$
  select url ~ ('^https?://[A-Za-z0-9.:\[\]-]+(/[A-Za-z0-9._~-]+)*/storage/v1/object/(sign|public|authenticated)/profile-photos/'
                || member::text || '/[A-Za-z0-9._~%-]+(\?[A-Za-z0-9._~%=&-]*)?$')
$$;

-- A photo stored from anywhere else is dropped: members see it again once they upload one.
update public.profiles p set photo_url = null
 where p.photo_url is not null and not djt_private.own_photo_url(p.photo_url, p.id);
alter table public.profiles add constraint profiles_photo_in_storage
  check (photo_url is null or djt_private.own_photo_url(photo_url, id));

create or replace function public.update_my_profile(
  new_artist_name text default null, new_photo_url text default null, new_bio text default null,
  new_city text default null, new_country text default null, new_professional_link text default null)
returns public.profiles
language plpgsql security definer
set search_path = pg_catalog, public
as $$
declare
  me public.profiles := djt_private.require_active_member();
  name text := djt_private.clean_name(new_artist_name);
  photo text := djt_private.clean(new_photo_url);
  link text := djt_private.clean(new_professional_link);
  result public.profiles;
begin
  if new_artist_name is not null and (name is null or char_length(name) < 2 or char_length(name) > 80) then
    raise exception 'El nombre de DJ debe tener entre 2 y 80 caracteres.' using errcode = '22023';
  end if;
  if name is not null and djt_private.name_in_use(name, me.id) then
    raise exception 'Ese nombre de DJ ya está en uso. Elige otro.' using errcode = '23505';
  end if;
  if photo is not null and (char_length(photo) > 2048 or not djt_private.own_photo_url(photo, me.id)) then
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

-- Change notices ----------------------------------------------------------------------------
-- A notice names the columns that filters use and, for the tables whose read rule depends on
-- more, the columns that rule reads (profiles: status; groups: visibility), so a DELETE can
-- still be judged after the row is gone.
drop trigger realtime_notify on public.profiles;
create trigger realtime_notify after insert or update or delete on public.profiles
  for each row execute function djt_private.notify_change('id', 'status');
drop trigger realtime_notify on public.groups;
create trigger realtime_notify after insert or update or delete on public.groups
  for each row execute function djt_private.notify_change('id', 'visibility', 'created_by');

-- Whether the caller may hear of a change to a row of `tbl` with these column values: the read
-- rules of the tables, stated on the notice's columns (the row itself may be gone). Staff hear
-- of folder changes (the panel re-reads its list) without reading the rows.
create or replace function djt_private.realtime_may_know(tbl text, cols jsonb) returns boolean
language plpgsql stable
set search_path = pg_catalog, public
as $$
declare
  me uuid := auth.uid();
  active boolean := djt_private.caller_is_active();
  staff boolean := djt_private.caller_is_staff();
  v text;
begin
  if current_user = 'service_role' then
    return true;
  end if;
  if me is null or not active then
    return false;
  end if;
  case tbl
    when 'profiles' then
      return staff or cols ->> 'id' = me::text or cols ->> 'status' = 'active';
    when 'music_folders' then
      return staff or cols ->> 'owner_id' = me::text;
    when 'transfers' then
      return me::text in (cols ->> 'sender_id', cols ->> 'receiver_id');
    when 'dj_presence', 'chart_entries' then
      return true;
    when 'catalog_refresh_requests' then
      return staff or cols ->> 'target_user_id' = me::text;
    when 'groups' then
      return staff or cols ->> 'visibility' = 'public' or cols ->> 'created_by' = me::text
             or (cols ->> 'id' ~ '^[0-9a-f-]{36}$' and djt_private.is_group_member((cols ->> 'id')::uuid, me));
    when 'group_members', 'messages' then
      v := cols ->> 'group_id';
      return v ~ '^[0-9a-f-]{36}$' and djt_private.can_see_group(v::uuid);
    when 'direct_messages' then
      v := cols ->> 'conversation_id';
      return v ~ '^[0-9a-f-]{36}$' and djt_private.is_conversation_participant(v::uuid);
    when 'admin_audit_log' then
      return staff;
    else
      return false;
  end case;
end
$$;

-- The record a subscriber receives for one change, run as that subscriber: null when they may
-- not hear of it; for a row they can read (matching the notice's columns and the subscriber's
-- filter), the columns their role may select; otherwise (a deleted row, a statement-wide change,
-- a row they hear of without reading it) an empty record, judged on the notice's columns alone,
-- which is only possible when the filter's column is one of them. Table and column names come
-- from the catalogue; values are parameters.
create or replace function djt_private.realtime_record(tbl text, change_type text, ids jsonb, filter jsonb)
returns jsonb
language plpgsql stable
set search_path = pg_catalog, public
as $$
declare
  rel regclass := to_regclass(format('public.%I', tbl));
  cols jsonb := coalesce(ids, '{}'::jsonb) || coalesce(filter, '{}'::jsonb);
  fields text;
  conds text;
  known integer;
  result jsonb;
begin
  if rel is null or not has_any_column_privilege(rel, 'select') then
    return null;
  end if;
  if exists (select 1 from jsonb_each_text(coalesce(filter, '{}'::jsonb)) f
              where f.value is distinct from ids ->> f.key) then
    if change_type = 'DELETE' or ids = '{}'::jsonb then
      return null;
    end if;
    -- The filter's column is not in the notice: only a readable, matching row is news.
  end if;
  if change_type <> 'DELETE' and ids <> '{}'::jsonb then
    -- jsonb_build_object takes at most 100 arguments: 40 columns a call.
    select string_agg(part, ' || ' order by chunk) into fields
      from (select a.chunk, format('jsonb_build_object(%s)', string_agg(format('%L, t.%I', a.attname, a.attname), ', ' order by a.attnum)) as part
              from (select a.attname, a.attnum, (row_number() over (order by a.attnum) - 1) / 40 as chunk
                      from pg_attribute a
                     where a.attrelid = rel and a.attnum > 0 and not a.attisdropped
                       and has_column_privilege(rel, a.attnum, 'select')) a
             group by a.chunk) parts;
    select string_agg(format('t.%I = ($1 ->> %L)::%s', a.attname, a.attname, format_type(a.atttypid, a.atttypmod)), ' and '),
           count(*)
      into conds, known
      from jsonb_object_keys(cols) k
      join pg_attribute a on a.attrelid = rel and a.attname = k and a.attnum > 0 and not a.attisdropped;
    if fields is null or known <> (select count(*) from jsonb_object_keys(cols)) then
      return null;
    end if;
    execute format('select %s from public.%I t where %s limit 1', fields, tbl, conds) into result using cols;
    if result is not null then
      return result;
    end if;
    if exists (select 1 from jsonb_each_text(coalesce(filter, '{}'::jsonb)) f
                where f.value is distinct from ids ->> f.key) then
      return null;
    end if;
  end if;
  if djt_private.realtime_may_know(tbl, ids) then
    return '{}'::jsonb;
  end if;
  return null;
end
$$;

revoke all on function djt_private.realtime_may_know(text, jsonb), djt_private.realtime_record(text, text, jsonb, jsonb) from public;
grant execute on function djt_private.realtime_may_know(text, jsonb), djt_private.realtime_record(text, text, jsonb, jsonb)
  to anon, authenticated, service_role;
grant execute on function djt_private.clean_name(text), djt_private.invisible_characters(),
  djt_private.own_photo_url(text, uuid)
  to anon, authenticated, service_role;
revoke all on function djt_private.name_in_use(text, uuid), djt_private.require_transfer_credit(uuid),
  djt_private.lock_transfer_credit(uuid) from public;
