-- Change notices for realtime channels. One channel, "djt_realtime", carries
--   {"schema", "table", "type": "INSERT|UPDATE|DELETE", "ids": {column: value, ...}}
-- where ids holds only the columns that channels filter on (the trigger's arguments), read
-- from the new row, or the old one for DELETE. No other row content leaves the database this
-- way: subscribers re-read what they may see.

create or replace function djt_private.notify_change() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
declare
  source jsonb := to_jsonb(case when tg_op = 'DELETE' then old else new end);
  ids jsonb := '{}'::jsonb;
  col text;
begin
  foreach col in array tg_argv loop
    ids := ids || jsonb_build_object(col, source -> col);
  end loop;
  perform pg_notify('djt_realtime', jsonb_build_object(
    'schema', tg_table_schema, 'table', tg_table_name, 'type', tg_op, 'ids', ids)::text);
  return null;
end
$$;

-- For tables replaced in bulk: one notice per statement.
create or replace function djt_private.notify_statement() returns trigger
language plpgsql
set search_path = pg_catalog
as $$
begin
  perform pg_notify('djt_realtime', jsonb_build_object(
    'schema', tg_table_schema, 'table', tg_table_name, 'type', tg_op, 'ids', '{}'::jsonb)::text);
  return null;
end
$$;

create trigger realtime_notify after insert or update or delete on public.profiles
  for each row execute function djt_private.notify_change('id');
create trigger realtime_notify after insert or update or delete on public.music_folders
  for each row execute function djt_private.notify_change('id', 'owner_id');
create trigger realtime_notify after insert or update or delete on public.transfers
  for each row execute function djt_private.notify_change('id', 'sender_id', 'receiver_id');
create trigger realtime_notify after insert or update or delete on public.dj_presence
  for each row execute function djt_private.notify_change('user_id');
create trigger realtime_notify after insert or update or delete on public.catalog_refresh_requests
  for each row execute function djt_private.notify_change('id', 'target_user_id');
create trigger realtime_notify after insert or update or delete on public.chart_entries
  for each statement execute function djt_private.notify_statement();
create trigger realtime_notify after insert or update or delete on public.groups
  for each row execute function djt_private.notify_change('id');
create trigger realtime_notify after insert or update or delete on public.group_members
  for each row execute function djt_private.notify_change('group_id', 'user_id');
create trigger realtime_notify after insert or update or delete on public.messages
  for each row execute function djt_private.notify_change('id', 'group_id');
create trigger realtime_notify after insert or update or delete on public.direct_messages
  for each row execute function djt_private.notify_change('id', 'conversation_id');
create trigger realtime_notify after insert on public.admin_audit_log
  for each row execute function djt_private.notify_change('id');

-- Procedure rights --------------------------------------------------------------------------
-- Signed-in callers reach every procedure (each checks the entry rule itself); anonymous
-- callers reach only the release check, which runs before sign-in.
revoke execute on all functions in schema public from public, anon;
grant execute on all functions in schema public to authenticated, service_role;
grant execute on function public.get_latest_app_release(text) to anon;
revoke all on all functions in schema djt_private from public;
grant execute on function
  djt_private.member_is_active(uuid), djt_private.caller_is_active(), djt_private.caller_role(),
  djt_private.caller_is_staff(), djt_private.clean(text), djt_private.search_norm(text),
  djt_private.is_group_member(uuid, uuid), djt_private.can_see_group(uuid),
  djt_private.can_manage_group(uuid), djt_private.is_conversation_participant(uuid),
  djt_private.is_transfer_party(uuid), djt_private.is_requestable_track(uuid, uuid)
  to anon, authenticated, service_role;
-- Generated columns call these on every write of a track.
grant execute on function public.djt_fold(text) to anon, authenticated, service_role;
