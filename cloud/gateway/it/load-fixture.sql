-- Tables the load test (load.ts) still runs on, shaped like the community's: profiles made by a
-- sign-up trigger, folders and tracks, messages with two keys to profiles, transfers under
-- row-level security, procedures, and realtime triggers speaking the djt_realtime contract.
-- Loaded only for `npm run load`; the integration tests use the community's own schema.

create table if not exists public.it_profiles (
  id uuid primary key references auth.users (id) on delete cascade,
  artist_name text,
  status text not null default 'pending'
);

create or replace function public.it_handle_new_user() returns trigger
language plpgsql security definer set search_path = public
as $$
begin
  insert into public.it_profiles (id, artist_name) values (new.id, new.raw_user_meta_data ->> 'artist_name');
  return new;
end
$$;
drop trigger if exists it_on_auth_user_created on auth.users;
create trigger it_on_auth_user_created after insert on auth.users
  for each row execute function public.it_handle_new_user();

create table if not exists public.it_folders (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null references public.it_profiles (id) on delete cascade,
  name text not null,
  unique (owner_id, name)
);

create table if not exists public.it_tracks (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null references public.it_profiles (id) on delete cascade,
  folder_id uuid not null references public.it_folders (id) on delete cascade,
  title text not null,
  genre text,
  bpm int,
  created_at timestamptz not null default now()
);

create table if not exists public.it_messages (
  id bigserial primary key,
  sender_id uuid not null references public.it_profiles (id),
  receiver_id uuid not null references public.it_profiles (id),
  body text not null
);

create table if not exists public.it_transfers (
  id uuid primary key default gen_random_uuid(),
  requester_id uuid not null references public.it_profiles (id),
  owner_id uuid not null references public.it_profiles (id),
  status text not null default 'waiting'
);

alter table public.it_profiles enable row level security;
alter table public.it_folders enable row level security;
alter table public.it_tracks enable row level security;
alter table public.it_messages enable row level security;
alter table public.it_transfers enable row level security;

create policy it_profiles_read on public.it_profiles for select to authenticated using (true);
create policy it_profiles_own on public.it_profiles for update to authenticated using (id = auth.uid());
create policy it_folders_read on public.it_folders for select to authenticated using (true);
create policy it_folders_write on public.it_folders for all to authenticated
  using (owner_id = auth.uid()) with check (owner_id = auth.uid());
create policy it_tracks_read on public.it_tracks for select to authenticated using (true);
create policy it_tracks_write on public.it_tracks for all to authenticated
  using (owner_id = auth.uid()) with check (owner_id = auth.uid());
create policy it_messages_read on public.it_messages for select to authenticated
  using (auth.uid() in (sender_id, receiver_id));
create policy it_messages_write on public.it_messages for insert to authenticated with check (sender_id = auth.uid());
create policy it_transfers_read on public.it_transfers for select to authenticated
  using (auth.uid() in (requester_id, owner_id));
create policy it_transfers_write on public.it_transfers for insert to authenticated with check (requester_id = auth.uid());
create policy it_transfers_update on public.it_transfers for update to authenticated
  using (auth.uid() in (requester_id, owner_id));

grant select, insert, update, delete on public.it_profiles, public.it_folders, public.it_tracks,
  public.it_messages, public.it_transfers to authenticated;
grant usage on sequence public.it_messages_id_seq to authenticated;

create or replace function public.it_add(a int, b int default 1) returns int
language sql immutable as $$ select a + b $$;

create or replace function public.it_my_transfers(p_status text) returns setof public.it_transfers
language sql stable as $$ select * from public.it_transfers where status = p_status order by id $$;

create or replace function public.it_echo(p_items jsonb, p_tags text[] default null) returns jsonb
language sql immutable as $$ select jsonb_build_object('items', p_items, 'tags', to_jsonb(p_tags)) $$;

create or replace function public.it_fail(p_message text) returns void
language plpgsql as $$ begin raise exception '%', p_message using errcode = 'P0001'; end $$;

create or replace function public.it_whoami() returns text
language sql stable as $$ select coalesce(auth.uid()::text, auth.role()) $$;

create or replace function public.it_notify() returns trigger
language plpgsql security definer set search_path = public
as $$
declare
  r record;
  ids jsonb;
begin
  if tg_op = 'DELETE' then r := old; else r := new; end if;
  ids := jsonb_build_object('id', r.id);
  if tg_table_name = 'it_transfers' then
    ids := ids || jsonb_build_object('owner_id', r.owner_id, 'requester_id', r.requester_id);
  elsif tg_table_name = 'it_messages' then
    ids := ids || jsonb_build_object('receiver_id', r.receiver_id);
  end if;
  perform pg_notify('djt_realtime', json_build_object('schema', tg_table_schema, 'table', tg_table_name,
                                                      'type', tg_op, 'ids', ids)::text);
  return null;
end
$$;
drop trigger if exists it_transfers_notify on public.it_transfers;
create trigger it_transfers_notify after insert or update or delete on public.it_transfers
  for each row execute function public.it_notify();
drop trigger if exists it_messages_notify on public.it_messages;
create trigger it_messages_notify after insert or update or delete on public.it_messages
  for each row execute function public.it_notify();
