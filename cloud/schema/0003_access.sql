-- Row-level access, written from what each client screen reads and writes directly. Everything
-- else goes through procedures. Every rule starts from the entry rule: a member who does not
-- pass it reads their own profile and nothing else. Helper calls are wrapped in a sub-select
-- so PostgreSQL evaluates them once per statement, not once per row.

-- Group visibility, decided outside the policies of group_members to avoid recursion.
create or replace function djt_private.is_group_member(target_group uuid, member uuid) returns boolean
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select exists (select 1 from public.group_members
                  where group_id = target_group and user_id = member and removed_at is null)
$$;

create or replace function djt_private.can_see_group(target_group uuid) returns boolean
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select djt_private.caller_is_active() and exists (
    select 1 from public.groups g
     where g.id = target_group
       and (g.visibility = 'public' or djt_private.caller_is_staff()
            or djt_private.is_group_member(g.id, auth.uid())))
$$;

-- Veto and adding members: group owner or moderator, or a community owner or admin.
create or replace function djt_private.can_manage_group(target_group uuid) returns boolean
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select djt_private.caller_is_active() and (
    djt_private.caller_is_staff() or exists (
      select 1 from public.group_members
       where group_id = target_group and user_id = auth.uid() and removed_at is null
         and member_role in ('owner', 'moderator')))
$$;

create or replace function djt_private.is_conversation_participant(conversation uuid) returns boolean
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select exists (select 1 from public.direct_conversations
                  where id = conversation and auth.uid() in (user_low, user_high))
$$;

-- Whether the caller sends or receives a transfer of a track (for reading that track).
create or replace function djt_private.is_transfer_party(target_track uuid) returns boolean
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select exists (select 1 from public.transfers x
                  where x.track_id = target_track
                    and (x.sender_id = auth.uid() or x.receiver_id = auth.uid()))
$$;

-- Whether a track is available from this sender, an active member.
create or replace function djt_private.is_requestable_track(target_track uuid, sender uuid) returns boolean
language sql stable security definer
set search_path = pg_catalog, public
as $$
  select exists (select 1 from public.tracks t
                  where t.id = target_track and t.owner_id = sender and t.available
                    and djt_private.member_is_active(sender))
$$;

grant execute on function djt_private.is_transfer_party(uuid), djt_private.is_requestable_track(uuid, uuid)
  to authenticated, service_role;

grant execute on function djt_private.is_group_member(uuid, uuid), djt_private.can_see_group(uuid),
  djt_private.can_manage_group(uuid), djt_private.is_conversation_participant(uuid)
  to authenticated, service_role;

-- profiles: one's own row always; the active directory once inside. Changes go through
-- update_my_profile and the administration procedures.
create policy profiles_read on public.profiles for select to authenticated
  using (id = (select auth.uid())
         or (status = 'active' and (select djt_private.caller_is_active())));
grant select on public.profiles to authenticated;

-- music_folders: a member's own folders; authorising (upsert) and the sync's state columns.
create policy music_folders_read on public.music_folders for select to authenticated
  using (owner_id = (select auth.uid()) and (select djt_private.caller_is_active()));
create policy music_folders_insert on public.music_folders for insert to authenticated
  with check (owner_id = (select auth.uid()) and (select djt_private.caller_is_active()));
create policy music_folders_update on public.music_folders for update to authenticated
  using (owner_id = (select auth.uid()) and (select djt_private.caller_is_active()))
  with check (owner_id = (select auth.uid()));
grant select on public.music_folders to authenticated;
grant insert (owner_id, local_path, display_name, authorization_confirmed_at, enabled)
  on public.music_folders to authenticated;
grant update (owner_id, local_path, display_name, authorization_confirmed_at, enabled,
              last_scan_at, indexing_state, last_local_update_at)
  on public.music_folders to authenticated;

-- tracks: one's own; the catalogue (available, visible, owner active); and the tracks of
-- one's transfers. Members only withdraw their own tracks directly; publishing is a procedure.
create policy tracks_read on public.tracks for select to authenticated
  using ((select djt_private.caller_is_active()) and (
    owner_id = (select auth.uid())
    or (available and catalog_visible and djt_private.member_is_active(owner_id))
    or djt_private.is_transfer_party(id)));
create policy tracks_update on public.tracks for update to authenticated
  using (owner_id = (select auth.uid()) and (select djt_private.caller_is_active()))
  with check (owner_id = (select auth.uid()));
grant select on public.tracks to authenticated;
grant update (available, catalog_visible, updated_at) on public.tracks to authenticated;

-- file_offers: readable by active members while available; each member writes offers for
-- their own tracks only.
create policy file_offers_read on public.file_offers for select to authenticated
  using ((select djt_private.caller_is_active()) and (
    owner_id = (select auth.uid()) or (available and djt_private.member_is_active(owner_id))));
create policy file_offers_insert on public.file_offers for insert to authenticated
  with check (owner_id = (select auth.uid()) and (select djt_private.caller_is_active())
              and exists (select 1 from public.tracks t
                           where t.id = track_id and t.owner_id = (select auth.uid())));
create policy file_offers_update on public.file_offers for update to authenticated
  using (owner_id = (select auth.uid()) and (select djt_private.caller_is_active()))
  with check (owner_id = (select auth.uid())
              and exists (select 1 from public.tracks t
                           where t.id = track_id and t.owner_id = (select auth.uid())));
grant select on public.file_offers to authenticated;
grant insert (track_id, owner_id, p2p_ticket, endpoint_id, available, last_seen_at)
  on public.file_offers to authenticated;
grant update (track_id, owner_id, p2p_ticket, endpoint_id, available, last_seen_at)
  on public.file_offers to authenticated;

-- transfers: both sides read and move their rows forward; the requester may queue one
-- directly (the credit trigger applies as for enqueue_transfer).
create policy transfers_read on public.transfers for select to authenticated
  using ((sender_id = (select auth.uid()) or receiver_id = (select auth.uid()))
         and (select djt_private.caller_is_active()));
create policy transfers_insert on public.transfers for insert to authenticated
  with check (receiver_id = (select auth.uid()) and status = 'queued'
              and (select djt_private.caller_is_active())
              and djt_private.is_requestable_track(track_id, sender_id));
create policy transfers_update on public.transfers for update to authenticated
  using ((sender_id = (select auth.uid()) or receiver_id = (select auth.uid()))
         and (select djt_private.caller_is_active()))
  with check (sender_id = (select auth.uid()) or receiver_id = (select auth.uid()));
grant select on public.transfers to authenticated;
grant insert (track_id, sender_id, receiver_id, status) on public.transfers to authenticated;
grant update (status, error_message, updated_at, last_attempt_at, completed_at, received_bytes,
              retry_count)
  on public.transfers to authenticated;

-- dj_presence: the online set; written by heartbeat_dj_presence.
create policy dj_presence_read on public.dj_presence for select to authenticated
  using ((select djt_private.caller_is_active()));
grant select on public.dj_presence to authenticated;

-- catalog_refresh_requests: a member sees the requests addressed to their computer.
create policy catalog_refresh_requests_read on public.catalog_refresh_requests for select to authenticated
  using (target_user_id = (select auth.uid()) and (select djt_private.caller_is_active()));
grant select on public.catalog_refresh_requests to authenticated;

-- chart_entries: shared by every active member; replaced by replace_chart_entries.
create policy chart_entries_read on public.chart_entries for select to authenticated
  using ((select djt_private.caller_is_active()));
grant select on public.chart_entries to authenticated;

-- groups: public ones, private ones the member belongs to; administrators see all.
create policy groups_read on public.groups for select to authenticated
  using (djt_private.can_see_group(id));
grant select on public.groups to authenticated;

-- group_members: the member lists of visible groups. Managers add members to private groups
-- (an upsert that also brings a removed member back), always as plain members.
create policy group_members_read on public.group_members for select to authenticated
  using (djt_private.can_see_group(group_id));
create policy group_members_insert on public.group_members for insert to authenticated
  with check (member_role = 'member' and removed_at is null
              and djt_private.can_manage_group(group_id)
              and exists (select 1 from public.groups g
                           where g.id = group_id and g.visibility = 'private' and g.archived_at is null)
              and djt_private.member_is_active(user_id));
create policy group_members_update on public.group_members for update to authenticated
  using (djt_private.can_manage_group(group_id) and (removed_at is not null or member_role = 'member'))
  with check (member_role = 'member' and removed_at is null
              and exists (select 1 from public.groups g
                           where g.id = group_id and g.visibility = 'private' and g.archived_at is null)
              and djt_private.member_is_active(user_id));
grant select on public.group_members to authenticated;
grant insert (group_id, user_id, member_role, removed_at) on public.group_members to authenticated;
grant update (group_id, user_id, member_role, removed_at) on public.group_members to authenticated;

-- messages: members of a group read its messages that were not vetoed and write their own.
create policy messages_read on public.messages for select to authenticated
  using (removed_at is null and djt_private.can_see_group(group_id));
create policy messages_insert on public.messages for insert to authenticated
  with check (sender_id = (select auth.uid()) and (select djt_private.caller_is_active())
              and djt_private.is_group_member(group_id, (select auth.uid()))
              and exists (select 1 from public.groups g where g.id = group_id and g.archived_at is null));
grant select on public.messages to authenticated;
grant insert (group_id, sender_id, body) on public.messages to authenticated;

-- Direct conversations: only the two participants.
create policy direct_conversations_read on public.direct_conversations for select to authenticated
  using ((select auth.uid()) in (user_low, user_high) and (select djt_private.caller_is_active()));
grant select on public.direct_conversations to authenticated;

create policy direct_messages_read on public.direct_messages for select to authenticated
  using (removed_at is null and (select djt_private.caller_is_active())
         and djt_private.is_conversation_participant(conversation_id));
create policy direct_messages_insert on public.direct_messages for insert to authenticated
  with check (sender_id = (select auth.uid()) and (select djt_private.caller_is_active())
              and djt_private.is_conversation_participant(conversation_id));
grant select on public.direct_messages to authenticated;
grant insert (conversation_id, sender_id, body) on public.direct_messages to authenticated;

-- admin_audit_log: read by administrators (the panel reads it through admin_list_activity);
-- written only by the procedures, never changed (see the append-only triggers).
create policy admin_audit_log_read on public.admin_audit_log for select to authenticated
  using ((select djt_private.caller_is_staff()));
grant select on public.admin_audit_log to authenticated;

-- app_releases and chart_refresh_lease: procedures only.

-- The service role keeps full table rights, as on a hosted project.
grant all on all tables in schema public to service_role;
