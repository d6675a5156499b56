-- What the tarsels-cloud gateway keeps beside auth.users: sign-in sessions, rotating refresh
-- tokens (stored as SHA-256 digests, never in the clear), per-address rate limits, and the
-- storage catalogue with its two buckets. A hosted project has its own equivalents.

create table if not exists auth.sessions (
  id uuid primary key,
  user_id uuid not null references auth.users (id) on delete cascade,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index if not exists sessions_user_id_idx on auth.sessions (user_id);

-- One row per issued refresh token. `parent` links a rotation family; a revoked token that
-- comes back after the reuse interval revokes its whole session.
create table if not exists auth.refresh_tokens (
  id bigserial primary key,
  token_hash text not null unique,
  user_id uuid not null references auth.users (id) on delete cascade,
  session_id uuid not null references auth.sessions (id) on delete cascade,
  parent_hash text,
  revoked boolean not null default false,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index if not exists refresh_tokens_session_idx on auth.refresh_tokens (session_id);
create index if not exists refresh_tokens_parent_idx on auth.refresh_tokens (parent_hash);

create table if not exists auth.rate_limits (
  key text primary key,
  window_start timestamptz not null,
  hits integer not null
);

-- Mails the service would send; the gateway also writes each one to its outbox folder.
create table if not exists auth.outbox (
  id bigserial primary key,
  kind text not null,
  email text not null,
  created_at timestamptz not null default now()
);

revoke all on auth.sessions, auth.refresh_tokens, auth.rate_limits, auth.outbox from anon, authenticated;
grant all on auth.sessions, auth.refresh_tokens, auth.rate_limits, auth.outbox to service_role;
grant usage on all sequences in schema auth to service_role;

-- Storage --------------------------------------------------------------------------------

create schema if not exists storage;
grant usage on schema storage to anon, authenticated, service_role;

create table if not exists storage.buckets (
  id text primary key,
  name text not null unique,
  public boolean not null default false,
  file_size_limit bigint,
  allowed_mime_types text[],
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create table if not exists storage.objects (
  id uuid primary key default gen_random_uuid(),
  bucket_id text not null references storage.buckets (id),
  name text not null,
  owner uuid,
  owner_id text,
  metadata jsonb,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  last_accessed_at timestamptz not null default now(),
  unique (bucket_id, name)
);
alter table storage.objects enable row level security;

-- The folders of an object name, as a hosted project's helper gives them.
create or replace function storage.foldername(name text) returns text[]
language sql immutable
as $$ select (string_to_array(name, '/'))[1:array_length(string_to_array(name, '/'), 1) - 1] $$;

grant select on storage.buckets to anon, authenticated;
grant all on storage.buckets, storage.objects to service_role;
grant select, insert, update, delete on storage.objects to authenticated;
grant select on storage.objects to anon;

insert into storage.buckets (id, name, public, file_size_limit, allowed_mime_types)
values ('profile-photos', 'profile-photos', false, 5 * 1024 * 1024,
        array['image/jpeg', 'image/png', 'image/webp']),
       ('app-releases', 'app-releases', true, 1024 * 1024 * 1024, null)
on conflict (id) do nothing;
