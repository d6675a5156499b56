-- Presence notices: every generated member heartbeats twice (coming online, then a cycle while
-- online) and once more after 181 s away, each heartbeat its own transaction over a second
-- connection, while a listener counts the change notices. Each notice makes every subscriber's
-- gateway session check the row and every member re-read the online set, so the figure at 200
-- members on 25-second cycles is also the row checks and reads per second per subscriber.
\set ON_ERROR_STOP on
\o /dev/null
set client_min_messages = warning;
create extension if not exists dblink with schema extensions;
select extensions.dblink_connect('listener', :'url');
select extensions.dblink_exec('listener', 'listen djt_realtime');
select extensions.dblink_connect('actor', :'url');
create temp table rounds (n serial, label text, members int, notices int);
create function pg_temp.beat_all(label text) returns void language plpgsql as $$
declare
  m record;
  k int := 0;
  got int;
begin
  perform count(*) from extensions.dblink_get_notify('listener');
  for m in select id from public.profiles where email like 'bench%@example.test' loop
    perform extensions.dblink_exec('actor', format(
      $q$begin; select set_config('request.jwt.claims', '{"sub": "%s", "role": "authenticated"}', true);
         select heartbeat_dj_presence(repeat('a', 64)); commit$q$, m.id));
    k := k + 1;
  end loop;
  perform pg_sleep(0.5);
  select count(*) into got from extensions.dblink_get_notify('listener') where notify_name = 'djt_realtime';
  insert into rounds (label, members, notices) values (label, k, got);
end $$;
delete from public.dj_presence;
select pg_temp.beat_all('members come online');
select pg_temp.beat_all('a heartbeat cycle while online');
update public.dj_presence set last_seen_at = now() - interval '181 seconds';
select pg_temp.beat_all('back after 181 s away');
delete from public.dj_presence;
select extensions.dblink_disconnect('actor');
select extensions.dblink_disconnect('listener');
\o
\pset footer off
select label as "presence heartbeats", members, notices,
       round(notices::numeric / members * 200 / 25, 1) as "notices/s at 200 members, 25 s cycle"
  from rounds order by n;
