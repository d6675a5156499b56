-- Helpers for the pgTAP suites, loaded once into the throw-away test database.
create extension if not exists pgtap with schema extensions;
create extension if not exists dblink with schema extensions;

create schema if not exists tests;
grant usage on schema tests to anon, authenticated;

-- A member with a profile as administrators left it. The account is created the way sign-up
-- creates it (a row in auth.users), so the profile comes from the trigger.
create or replace function tests.member(
  name text, member_role text default 'dj', member_status text default 'active',
  days integer default 30, link text default null)
returns uuid
language plpgsql
as $$
declare
  account uuid := gen_random_uuid();
begin
  insert into auth.users (id, email, raw_user_meta_data, created_at, updated_at)
  values (account, lower(replace(name, ' ', '.')) || '@example.test',
          jsonb_build_object('artist_name', name, 'professional_link', link), now(), now());
  if member_role = 'owner' then
    perform djt_private.establish_owner(account);
  else
    update public.profiles
       set role = member_role, status = member_status,
           subscription_expires_at = case when days is null then null else now() + make_interval(days => days) end
     where id = account;
  end if;
  return account;
end
$$;

-- Switches the session to a signed-in member (or to an anonymous caller) until `reset role`.
create or replace function tests.act_as(account uuid) returns void
language plpgsql
as $$
begin
  perform set_config('request.jwt.claims',
    jsonb_build_object('sub', account, 'role', 'authenticated', 'aud', 'authenticated')::text, true);
  perform set_config('role', 'authenticated', true);
end
$$;

create or replace function tests.act_as_anon() returns void
language plpgsql
as $$
begin
  perform set_config('request.jwt.claims', jsonb_build_object('role', 'anon')::text, true);
  perform set_config('role', 'anon', true);
end
$$;

-- An enabled music folder of a member.
create or replace function tests.folder(owner uuid, path text) returns uuid
language sql
as $$
  insert into public.music_folders (owner_id, local_path, display_name, authorization_confirmed_at)
  values (owner, path, regexp_replace(path, '^.*/', ''), now())
  returning id
$$;

-- Tracks published straight into the table (for fixtures that do not test publishing).
create or replace function tests.tracks(owner uuid, folder uuid, paths text[], created timestamptz default now())
returns setof uuid
language sql
as $$
  insert into public.tracks (owner_id, folder_id, source_relative_path, shared_subpath, file_name,
                             title, bytes, local_modified_at_ms, created_at)
  select owner, folder, p, coalesce(substring(p from '^(.*)/[^/]*$'), ''),
         substring(p from '([^/]*)$'), substring(p from '([^/]*)$'), 1000, 1, created
    from unnest(paths) p
  returning id
$$;

grant execute on all functions in schema tests to anon, authenticated;
