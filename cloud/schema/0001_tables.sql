-- The community's tables. Access rules, procedures and change notices follow in later files;
-- every table here is closed (row-level security on, no policy) until they open it.

create extension if not exists pg_trgm with schema extensions;
create extension if not exists unaccent with schema extensions;

-- Case- and accent-insensitive form of a text, for search. unaccent() is only stable because
-- its dictionary could change; we pin the dictionary, which makes this safe to index.
create or replace function public.djt_fold(value text) returns text
language sql immutable parallel safe strict
set search_path = pg_catalog
as $$
  select lower(extensions.unaccent('extensions.unaccent'::regdictionary, value))
$$;

-- Member profiles ----------------------------------------------------------------------------

create table public.profiles (
  id uuid primary key references auth.users (id) on delete cascade,
  email text,
  artist_name text not null check (char_length(artist_name) between 1 and 80),
  role text not null default 'dj' check (role in ('owner', 'admin', 'moderator', 'dj')),
  -- "pending", "active", or a word chosen by administrators ("suspended").
  status text not null default 'pending' check (status ~ '^[a-z_]{1,32}$'),
  subscription_expires_at timestamptz,
  photo_url text check (char_length(photo_url) <= 2048),
  bio text check (char_length(bio) <= 1000),
  city text check (char_length(city) <= 80),
  country text check (char_length(country) <= 80),
  professional_link text check (char_length(professional_link) <= 500),
  reviewed_at timestamptz,
  reviewed_by uuid references public.profiles (id) on delete set null,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

-- There is exactly one protected account at most.
create unique index profiles_single_owner on public.profiles ((true)) where role = 'owner';
create index profiles_active_artist_name on public.profiles (artist_name) where status = 'active';

-- Music folders ------------------------------------------------------------------------------

create table public.music_folders (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null references public.profiles (id) on delete cascade,
  local_path text not null check (char_length(local_path) between 1 and 4096),
  display_name text not null check (char_length(display_name) between 1 and 255),
  enabled boolean not null default true,
  -- Only the protected owner hides a folder from the folder browser; its files stay searchable.
  browser_visible boolean not null default true,
  authorization_confirmed_at timestamptz,
  indexing_state text not null default 'idle'
    check (indexing_state in ('idle', 'preparing', 'scanning', 'cataloging', 'ready', 'error')),
  reported_file_count integer not null default 0 check (reported_file_count >= 0),
  indexed_file_count integer not null default 0 check (indexed_file_count >= 0),
  ready_file_count integer not null default 0 check (ready_file_count >= 0),
  index_revision bigint,
  last_scan_at timestamptz,
  last_local_update_at timestamptz,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  constraint music_folders_owner_id_local_path_key unique (owner_id, local_path)
);

-- Catalogue tracks ---------------------------------------------------------------------------

create table public.tracks (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null references public.profiles (id) on delete cascade,
  folder_id uuid references public.music_folders (id) on delete cascade,
  source_relative_path text check (char_length(source_relative_path) between 1 and 4096),
  -- The relative path without its last component, "/"-separated; "" at the folder's top.
  shared_subpath text not null default '' check (char_length(shared_subpath) <= 4096),
  file_name text not null check (char_length(file_name) between 1 and 1024),
  title text check (char_length(title) <= 1024),
  artist text check (char_length(artist) <= 1024),
  album text check (char_length(album) <= 1024),
  version text check (char_length(version) <= 512),
  genre text check (char_length(genre) <= 128),
  bpm numeric(7, 2) check (bpm >= 0 and bpm < 10000),
  musical_key text check (char_length(musical_key) <= 32),
  release_year integer check (release_year between 0 and 9999),
  metadata_comment text check (char_length(metadata_comment) <= 4096),
  -- "filename" until the owner's client has read the embedded tags.
  metadata_origin text not null default 'filename' check (char_length(metadata_origin) between 1 and 64),
  audio_format text check (char_length(audio_format) <= 16),
  bytes bigint check (bytes >= 0),
  local_modified_at_ms bigint check (local_modified_at_ms >= 0),
  blake3 text check (blake3 ~ '^[a-z2-7]{52}$'),
  available boolean not null default true,
  catalog_visible boolean not null default true,
  -- A copy registered after a download; copies do not earn download credit.
  is_downloaded_copy boolean not null default false,
  source_track_id uuid references public.tracks (id) on delete set null,
  index_revision bigint,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  -- Derived search and browse keys.
  search_text text generated always as (public.djt_fold(
    file_name || ' ' || coalesce(title, '') || ' ' || coalesce(artist, '') || ' ' ||
    coalesce(version, '') || ' ' || coalesce(genre, '') || ' ' || coalesce(source_relative_path, ''))) stored,
  dir_key text collate "C" generated always as (
    case when shared_subpath = '' then '/' else '/' || shared_subpath || '/' end) stored,
  constraint tracks_owner_id_folder_id_source_relative_path_key
    unique (owner_id, folder_id, source_relative_path)
);

create index tracks_owner_created on public.tracks (owner_id, created_at desc);
create index tracks_owner_blake3 on public.tracks (owner_id, blake3) where blake3 is not null;
create index tracks_folder on public.tracks (folder_id);
create index tracks_enrichment on public.tracks (owner_id, id)
  where available and metadata_origin = 'filename';
-- Catalogue search: trigram index over the folded text, plus the keyset order.
create index tracks_search_trgm on public.tracks using gin (search_text extensions.gin_trgm_ops)
  where available and catalog_visible;
create index tracks_catalog_order on public.tracks (created_at desc, id desc)
  where available and catalog_visible;
create index tracks_catalog_genre on public.tracks (genre) where available and catalog_visible;
-- Folder browser: one directory's files, and a skip scan over directory keys for sub-folders.
create index tracks_browse_files on public.tracks (folder_id, shared_subpath, file_name, id)
  where available and catalog_visible;
create index tracks_browse_dirs on public.tracks (folder_id, dir_key)
  where available and catalog_visible;
create index tracks_original_shared on public.tracks (owner_id)
  where available and catalog_visible and not is_downloaded_copy;

-- File offers (a ticket for one track from its owner's node) --------------------------------

create table public.file_offers (
  id uuid primary key default gen_random_uuid(),
  track_id uuid not null references public.tracks (id) on delete cascade,
  owner_id uuid not null references public.profiles (id) on delete cascade,
  p2p_ticket text not null check (char_length(p2p_ticket) between 1 and 4096),
  endpoint_id text not null check (char_length(endpoint_id) between 1 and 128),
  blake3 text check (blake3 ~ '^[a-z2-7]{52}$'),
  available boolean not null default true,
  last_seen_at timestamptz not null default now(),
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  constraint file_offers_track_id_owner_id_key unique (track_id, owner_id)
);

create index file_offers_owner_track on public.file_offers (owner_id, track_id);

-- Transfers (one request of one file, owner -> requester) -----------------------------------

create table public.transfers (
  id uuid primary key default gen_random_uuid(),
  track_id uuid not null references public.tracks (id) on delete cascade,
  sender_id uuid not null references public.profiles (id) on delete cascade,
  receiver_id uuid not null references public.profiles (id) on delete cascade,
  status text not null default 'queued'
    check (status in ('queued', 'waiting', 'downloading', 'verifying', 'completed', 'cancelled', 'failed')),
  error_message text check (char_length(error_message) <= 2000),
  received_bytes bigint not null default 0 check (received_bytes >= 0),
  retry_count integer not null default 0 check (retry_count >= 0),
  requested_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  last_attempt_at timestamptz,
  completed_at timestamptz,
  check (sender_id <> receiver_id)
);

create index transfers_receiver on public.transfers (receiver_id, requested_at desc);
create index transfers_sender on public.transfers (sender_id, requested_at);
create index transfers_open_request on public.transfers (receiver_id, track_id, sender_id)
  where status in ('queued', 'waiting', 'downloading', 'verifying');
create index transfers_track on public.transfers (track_id);

-- Presence -----------------------------------------------------------------------------------

create table public.dj_presence (
  user_id uuid primary key references public.profiles (id) on delete cascade,
  endpoint_id text not null check (char_length(endpoint_id) between 1 and 128),
  last_seen_at timestamptz not null default now()
);

create index dj_presence_last_seen on public.dj_presence (last_seen_at desc);

-- Catalogue refresh requests (administrators ask a member's computer to re-publish) ----------

create table public.catalog_refresh_requests (
  id uuid primary key default gen_random_uuid(),
  target_user_id uuid not null references public.profiles (id) on delete cascade,
  requested_by uuid references public.profiles (id) on delete set null,
  status text not null default 'pending' check (status in ('pending', 'running', 'completed', 'failed')),
  changed_files integer check (changed_files >= 0),
  failure_message text check (char_length(failure_message) <= 2000),
  created_at timestamptz not null default now(),
  claimed_at timestamptz,
  completed_at timestamptz
);

create index catalog_refresh_requests_target on public.catalog_refresh_requests (target_user_id, status);
create index catalog_refresh_requests_created on public.catalog_refresh_requests (created_at desc);

-- Charts and the refresh lease --------------------------------------------------------------

create table public.chart_entries (
  id uuid primary key default gen_random_uuid(),
  genre text check (char_length(genre) <= 128),
  rank integer not null check (rank between 1 and 100000),
  title text not null check (char_length(title) between 1 and 1024),
  artist text check (char_length(artist) <= 1024),
  source_name text not null check (char_length(source_name) between 1 and 256),
  source_url text check (char_length(source_url) <= 2048),
  source_item_id text check (char_length(source_item_id) <= 512),
  image_url text check (char_length(image_url) <= 2048),
  published_at timestamptz,
  fetched_at timestamptz not null default now()
);

create index chart_entries_source_rank on public.chart_entries (source_name, rank);

-- One row: who may refresh the charts now and when they were last replaced.
create table public.chart_refresh_lease (
  id boolean primary key default true check (id),
  holder_id uuid references public.profiles (id) on delete set null,
  lease_expires_at timestamptz,
  last_refreshed_at timestamptz
);
insert into public.chart_refresh_lease (id) values (true);

-- Rooms --------------------------------------------------------------------------------------

create table public.groups (
  id uuid primary key default gen_random_uuid(),
  name text not null check (char_length(name) between 2 and 80),
  description text check (char_length(description) <= 500),
  visibility text not null check (visibility in ('public', 'private')),
  created_by uuid references public.profiles (id) on delete set null,
  archived_at timestamptz,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create index groups_created on public.groups (created_at);

create table public.group_members (
  group_id uuid not null references public.groups (id) on delete cascade,
  user_id uuid not null references public.profiles (id) on delete cascade,
  member_role text not null default 'member' check (member_role in ('owner', 'moderator', 'member')),
  joined_at timestamptz not null default now(),
  removed_at timestamptz,
  primary key (group_id, user_id)
);

create index group_members_user on public.group_members (user_id) where removed_at is null;

create table public.messages (
  id uuid primary key default gen_random_uuid(),
  group_id uuid not null references public.groups (id) on delete cascade,
  sender_id uuid not null,
  body text not null check (char_length(body) between 1 and 4000),
  created_at timestamptz not null default now(),
  removed_at timestamptz,
  removed_by uuid references public.profiles (id) on delete set null,
  removal_reason text check (char_length(removal_reason) <= 500),
  constraint messages_sender_id_fkey foreign key (sender_id) references public.profiles (id) on delete cascade
);

create index messages_group_created on public.messages (group_id, created_at);

-- Direct conversations: one per pair of members, stored with the smaller id first.
create table public.direct_conversations (
  id uuid primary key default gen_random_uuid(),
  user_low uuid not null references public.profiles (id) on delete cascade,
  user_high uuid not null references public.profiles (id) on delete cascade,
  created_at timestamptz not null default now(),
  check (user_low < user_high),
  constraint direct_conversations_pair_key unique (user_low, user_high)
);

create index direct_conversations_high on public.direct_conversations (user_high);

create table public.direct_messages (
  id uuid primary key default gen_random_uuid(),
  conversation_id uuid not null references public.direct_conversations (id) on delete cascade,
  sender_id uuid not null,
  body text not null check (char_length(body) between 1 and 4000),
  created_at timestamptz not null default now(),
  read_at timestamptz,
  removed_at timestamptz,
  constraint direct_messages_sender_id_fkey foreign key (sender_id) references public.profiles (id) on delete cascade
);

create index direct_messages_conversation_created on public.direct_messages (conversation_id, created_at);

-- Administration -----------------------------------------------------------------------------

-- Append-only: a trigger (next migration) refuses every update, delete and truncate.
create table public.admin_audit_log (
  id uuid primary key default gen_random_uuid(),
  actor_id uuid,
  actor_name text not null,
  actor_role text not null,
  action text not null,
  target_type text,
  target_id text,
  summary text not null,
  details jsonb not null default '{}'::jsonb,
  created_at timestamptz not null default clock_timestamp()
);

create index admin_audit_log_created on public.admin_audit_log (created_at desc, id);

-- Application releases (archives live in the public "app-releases" bucket) ------------------

create table public.app_releases (
  id uuid primary key default gen_random_uuid(),
  platform text not null check (platform ~ '^[a-z0-9_-]{1,64}$'),
  version text not null check (version ~ '^[0-9]{1,9}(\.[0-9]{1,9}){0,5}$'),
  download_url text not null check (char_length(download_url) between 1 and 2048),
  sha256 text not null check (sha256 ~ '^[0-9a-f]{64}$'),
  notes text check (char_length(notes) <= 8000),
  mandatory boolean not null default false,
  published_at timestamptz not null default now(),
  withdrawn_at timestamptz,
  -- Numeric order of the version: 0.10.0 is newer than 0.9.9.
  version_order integer[] generated always as (string_to_array(version, '.')::integer[]) stored,
  constraint app_releases_platform_version_key unique (platform, version)
);

-- Every table is closed until the access rules open it.
alter table public.profiles enable row level security;
alter table public.music_folders enable row level security;
alter table public.tracks enable row level security;
alter table public.file_offers enable row level security;
alter table public.transfers enable row level security;
alter table public.dj_presence enable row level security;
alter table public.catalog_refresh_requests enable row level security;
alter table public.chart_entries enable row level security;
alter table public.chart_refresh_lease enable row level security;
alter table public.groups enable row level security;
alter table public.group_members enable row level security;
alter table public.messages enable row level security;
alter table public.direct_conversations enable row level security;
alter table public.direct_messages enable row level security;
alter table public.admin_audit_log enable row level security;
alter table public.app_releases enable row level security;

-- Hosted projects grant the API roles everything by default; take it back and let the access
-- rules grant what each role needs.
revoke all on all tables in schema public from anon, authenticated;
revoke all on function public.djt_fold(text) from public;
grant execute on function public.djt_fold(text) to anon, authenticated, service_role;
