-- Transfer moves by party and the download credit, whatever a member's own client writes.
begin;
select plan(13);

select tests.member('Owner', 'owner') as owner \gset
select tests.member('Ana DJ') as ana \gset
select tests.member('Beto DJ') as beto \gset
select tests.member('Carla DJ') as carla \gset
select tests.folder(:'ana', '/music/ana') as fa \gset
select tests.folder(:'beto', '/music/beto') as fb \gset
select id as song from tests.tracks(:'ana', :'fa', array['song.mp3']) id \gset
-- Beto has credit to spare for the table below (20 + 30).
select count(*) from tests.tracks(:'beto', :'fb', array(select 'b' || n || '.mp3' from generate_series(1, 300) n));

-- One update by one party of a fresh request in one status: "moved", "refused" or "unseen".
create function pg_temp.try_move(party uuid, receiver uuid, sender uuid, track uuid, from_status text, to_status text)
returns text
language plpgsql as $$
declare
  request uuid;
  n integer;
  outcome text;
begin
  insert into public.transfers (track_id, sender_id, receiver_id, status)
  values (track, sender, receiver, from_status) returning id into request;
  perform tests.act_as(party);
  begin
    update public.transfers set status = to_status, error_message = null, updated_at = now() where id = request;
    get diagnostics n = row_count;
    outcome := case when n = 1 then 'moved' else 'unseen' end;
  exception when others then
    outcome := 'refused';
  end;
  perform set_config('role', 'none', true);
  delete from public.transfers where id = request;
  return outcome;
end
$$;

-- The table of moves. Columns: to queued, waiting, downloading, verifying, completed, cancelled,
-- failed ("m" moved, "r" refused, "u" unseen).
create temp table expected (party text, from_status text, moves text);
insert into expected values
  -- The requester moves their request anywhere; ended requests reopen (credit permitting).
  ('requester', 'queued',      'mmmmmmm'),
  ('requester', 'waiting',     'mmmmmmm'),
  ('requester', 'downloading', 'mmmmmmm'),
  ('requester', 'verifying',   'mmmmmmm'),
  ('requester', 'completed',   'mmmmmmm'),
  ('requester', 'cancelled',   'mmmmmmm'),
  ('requester', 'failed',      'mmmmmmm'),
  -- The owner of the file marks an open request ready or not ready, nothing else.
  ('sender',    'queued',      'mmrrrrr'),
  ('sender',    'waiting',     'mmrrrrr'),
  ('sender',    'downloading', 'mmrrrrr'),
  ('sender',    'verifying',   'mmrrrrr'),
  ('sender',    'completed',   'rrrrrrr'),
  ('sender',    'cancelled',   'rrrrrrr'),
  ('sender',    'failed',      'rrrrrrr'),
  -- Anybody else does not see it.
  ('other',     'queued',      'uuuuuuu'),
  ('other',     'completed',   'uuuuuuu');

create temp table statuses (n int, status text);
insert into statuses values (1, 'queued'), (2, 'waiting'), (3, 'downloading'), (4, 'verifying'),
  (5, 'completed'), (6, 'cancelled'), (7, 'failed');

create temp table outcomes as
select e.party, e.from_status, s.status as to_status,
       case substr(e.moves, s.n, 1) when 'm' then 'moved' when 'r' then 'refused' else 'unseen' end as expected,
       pg_temp.try_move(case e.party when 'requester' then :'beto'::uuid when 'sender' then :'ana'::uuid
                                     else :'carla'::uuid end,
                        :'beto', :'ana', :'song', e.from_status, s.status) as actual
  from expected e cross join statuses s;

select is_empty($$select party, from_status, to_status, expected, actual from outcomes where expected <> actual$$,
  'every party moves a request exactly as the table says');
select is((select count(*)::int from outcomes), 112, 'the table covers every status pair');

-- The owner of the file touches only the status and its note.
insert into transfers (track_id, sender_id, receiver_id, status) values (:'song', :'ana', :'beto', 'downloading')
returning id as request \gset
select tests.act_as(:'ana');
select throws_like(format('update transfers set status = %L, received_bytes = 99 where id = %L', 'waiting', :'request'),
  '%solo puede marcar%', 'the owner of the file cannot write the progress');
select lives_ok(format('update transfers set status = %L, error_message = %L where id = %L', 'waiting', 'no listo', :'request'),
  'but marks an open request not ready with a note');
reset role;

-- The credit: 20 + originals / 10 (available, visible, not downloaded copies) - spent - open.
create function pg_temp.credit_case(label text, originals int, hidden int, unavailable int, copies int,
                                    completed int, cancelled int, failed int, open int, later text default null)
returns bigint
language plpgsql as $$
declare
  member uuid := tests.member('Credit ' || label);
  folder uuid := tests.folder(member, '/credit/' || label);
  ana uuid := (select id from public.profiles where artist_name = 'Ana DJ');
  song uuid := (select id from public.tracks where owner_id = ana limit 1);
  done uuid[];
begin
  perform tests.tracks(member, folder, array(select 'o' || n || '.mp3' from generate_series(1, originals) n));
  perform tests.tracks(member, folder, array(select 'h' || n || '.mp3' from generate_series(1, hidden) n));
  update public.tracks set catalog_visible = false where owner_id = member and file_name like 'h%';
  perform tests.tracks(member, folder, array(select 'u' || n || '.mp3' from generate_series(1, unavailable) n));
  update public.tracks set available = false where owner_id = member and file_name like 'u%';
  perform tests.tracks(member, folder, array(select 'c' || n || '.mp3' from generate_series(1, copies) n));
  update public.tracks set is_downloaded_copy = true where owner_id = member and file_name like 'c%';
  insert into public.transfers (track_id, sender_id, receiver_id, status)
  select song, ana, member, s
    from (select 'completed' s from generate_series(1, completed)
          union all select 'cancelled' from generate_series(1, cancelled)
          union all select 'failed' from generate_series(1, failed)
          union all select 'queued' from generate_series(1, open)) x;
  -- The member then rewrites every completed download's status as they please.
  if later is not null then
    done := array(select id from public.transfers where receiver_id = member and status = 'completed');
    perform tests.act_as(member);
    foreach label in array string_to_array(later, ',') loop
      update public.transfers set status = label where id = any (done);
    end loop;
    perform set_config('role', 'none', true);
  end if;
  return (select available_credits from djt_private.download_credit(member));
end
$$;

select results_eq($$
  select label, pg_temp.credit_case(label, originals, hidden, unavailable, copies, completed, cancelled, failed, open, later)
    from (values
      ('9 originals',           9,  0,  0,  0, 0, 0, 0, 0, null),
      ('10 originals',         10,  0,  0,  0, 0, 0, 0, 0, null),
      ('19 originals',         19,  0,  0,  0, 0, 0, 0, 0, null),
      ('20 originals',         20,  0,  0,  0, 0, 0, 0, 0, null),
      ('25 originals',         25,  0,  0,  0, 0, 0, 0, 0, null),
      ('hidden, unavailable',   9, 10, 10, 30, 0, 0, 0, 0, null),
      ('ended and open',        0,  0,  0,  0, 3, 2, 4, 1, null),
      ('completed then failed', 0,  0,  0,  0, 2, 0, 0, 0, 'failed'),
      ('completed, cancelled',  0,  0,  0,  0, 2, 0, 0, 0, 'cancelled'),
      ('completed, reopened',   0,  0,  0,  0, 2, 0, 0, 0, 'waiting,downloading,completed'),
      ('nothing left',          0,  0,  0,  0, 15, 0, 0, 9, null)
    ) c(label, originals, hidden, unavailable, copies, completed, cancelled, failed, open, later)$$,
  $$values ('9 originals', 20::bigint), ('10 originals', 21::bigint), ('19 originals', 21::bigint),
           ('20 originals', 22::bigint), ('25 originals', 22::bigint), ('hidden, unavailable', 20::bigint),
           ('ended and open', 16::bigint), ('completed then failed', 18::bigint),
           ('completed, cancelled', 18::bigint), ('completed, reopened', 18::bigint), ('nothing left', 0::bigint)$$,
  'the credit counts originals only, spends a completed download for good and reserves open requests');

-- Reopening an ended request needs credit, as a new one does; a spent one reopens freely.
select id as broke from profiles where artist_name = 'Credit nothing left' \gset
insert into transfers (track_id, sender_id, receiver_id, status) values (:'song', :'ana', :'broke', 'failed')
returning id as failed_request \gset
insert into transfers (track_id, sender_id, receiver_id, status) values (:'song', :'ana', :'broke', 'cancelled')
returning id as cancelled_request \gset
select id as spent_request from transfers where receiver_id = :'broke' and status = 'completed' limit 1 \gset
select tests.act_as(:'broke');
select throws_like(format('update transfers set status = %L where id = %L', 'queued', :'failed_request'),
  '%créditos de descarga%', 'a failed request does not reopen past the credit');
select throws_like(format('update transfers set status = %L where id = %L', 'waiting', :'cancelled_request'),
  '%créditos de descarga%', 'nor a cancelled one');
select lives_ok(format('update transfers set status = %L where id = %L', 'waiting', :'spent_request'),
  'a completed download set back to waiting costs nothing more');
select is((select available_credits from get_my_download_credit()), 0::bigint, 'and the credit is unchanged');
reset role;
select tests.act_as(:'ana');
select throws_like(format('update transfers set status = %L where id = %L', 'queued', :'cancelled_request'),
  '%solo puede marcar%', 'the owner of the file cannot reopen a cancelled request');
reset role;

-- The spent record is the cloud's: no API role reads or writes it.
select tests.act_as(:'broke');
select throws_like('select * from djt_private.spent_downloads', '%permission denied%',
  'members cannot reach the spent record');
reset role;
select is((select count(*)::int from djt_private.spent_downloads where receiver_id = :'broke'), 15,
  'every completed download is recorded once');
delete from transfers where receiver_id = :'broke' and status = 'completed';
select is((select used_credits from djt_private.download_credit(:'broke')), 15::bigint,
  'and stays spent when its request row goes with the original''s folder');

select * from finish();
rollback;
