-- Presence notices only when the online set changes. A heartbeat of a member who is already
-- online (a write every 10 to 25 seconds per member) changes nothing anyone sees, yet each of
-- its notices made every member re-read the online set. A member counts as online while the
-- latest heartbeat is less than 180 seconds old, so an update is news when the member was
-- offline before it (the previous heartbeat 180 seconds or more older than this one), when the
-- peer identity changes, or when the time goes back. Going offline happens by time, without a
-- write; readers see it through their periodic read of the set.

drop trigger realtime_notify on public.dj_presence;

create trigger realtime_notify after insert or delete on public.dj_presence
  for each row execute function djt_private.notify_change('user_id');

create trigger realtime_notify_online after update on public.dj_presence
  for each row
  when (old.endpoint_id is distinct from new.endpoint_id
        or old.user_id is distinct from new.user_id
        or old.last_seen_at <= new.last_seen_at - interval '180 seconds'
        or new.last_seen_at < old.last_seen_at)
  execute function djt_private.notify_change('user_id');
