-- The catalogue's read rules ask whether a row's owner passes the entry rule. Asked row by
-- row through member_is_active, a security definer function that PostgreSQL never inlines,
-- each row paid ≈10-30 us for it: a member's transfers with their tracks asked it ~20 times,
-- a read over the whole catalogue a million times. The rules now read the set of members who
-- pass it once per statement, as a hashed set, and test each row against that. Same rule,
-- same rows.

-- Members who pass the entry rule (member_is_active, as a set).
create or replace function djt_private.active_member_ids() returns setof uuid
language sql stable security definer
set search_path = pg_catalog, public
rows 200
as $$
  select p.id from public.profiles p
   where p.status = 'active' and p.subscription_expires_at is not null
     and p.subscription_expires_at > now()
$$;
revoke all on function djt_private.active_member_ids() from public;
grant execute on function djt_private.active_member_ids() to authenticated, service_role;

alter policy tracks_read on public.tracks
  using ((select djt_private.caller_is_active()) and (
    owner_id = (select auth.uid())
    or (available and catalog_visible and owner_id in (select djt_private.active_member_ids()))
    or djt_private.is_transfer_party(id)));

alter policy file_offers_read on public.file_offers
  using ((select djt_private.caller_is_active()) and (
    owner_id = (select auth.uid())
    or (available and owner_id in (select djt_private.active_member_ids()))));
