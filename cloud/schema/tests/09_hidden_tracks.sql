-- A track its owner hid from the catalogue (still available) cannot be requested by id, and
-- its row stays out of the would-be requester's reach. The catalogue also closes with its
-- owner's access: a track and its offer are read only while the owner passes the entry rule.
begin;
select plan(10);

select tests.member('Ana DJ') as ana \gset
select tests.member('Beto DJ') as beto \gset
select tests.folder(:'ana', '/music/ana') as fa \gset
select id as hidden from tests.tracks(:'ana', :'fa', array['oculto.mp3']) id \gset
update tracks set catalog_visible = false where id = :'hidden';

select tests.act_as(:'beto');
select throws_like(format('select enqueue_transfer(%L, %L)', :'hidden', :'ana'), '%ya no está disponible%',
  'enqueue_transfer refuses a hidden track');
select throws_like(format('insert into transfers (track_id, sender_id, receiver_id, status) values (%L, %L, %L, %L)',
                          :'hidden', :'ana', :'beto', 'queued'),
  '%row-level security%', 'a direct insert of a request for a hidden track is refused');
select is_empty(format('select id from tracks where id = %L', :'hidden'), 'the hidden track''s row stays unread');
reset role;

-- Shown again, the same track can be requested, and the requester reads it through the request.
update tracks set catalog_visible = true where id = :'hidden';
select tests.act_as(:'beto');
select lives_ok(format('select enqueue_transfer(%L, %L)', :'hidden', :'ana'), 'a visible track can be requested');
reset role;
update tracks set catalog_visible = false where id = :'hidden';
select tests.act_as(:'beto');
select isnt_empty(format('select id from tracks where id = %L', :'hidden'),
  'a request made while it was visible still shows the track to its requester');
reset role;

-- Each owner state against another member's read of the track and of its offer.
select tests.member('Caro DJ') as caro \gset
select tests.folder(:'caro', '/music/caro') as fc \gset
select id as caro_track from tests.tracks(:'caro', :'fc', array['caro.mp3']) id \gset
insert into file_offers (track_id, owner_id, endpoint_id, p2p_ticket, available)
values (:'caro_track', :'caro', repeat('c', 64), 'ticket-caro', true);
-- What another member reads of the track and its offer: 'both', 'none' or 'one'.
create function pg_temp.reads_of(owner uuid, reader uuid, owner_status text, expires interval)
returns text language plpgsql as $$
declare
  track boolean;
  offer boolean;
begin
  update profiles set status = owner_status, subscription_expires_at = now() + expires where id = owner;
  perform tests.act_as(reader);
  track := exists (select 1 from tracks where owner_id = owner);
  offer := exists (select 1 from file_offers where owner_id = owner);
  reset role;
  return case when track and offer then 'both' when not (track or offer) then 'none' else 'one' end;
end
$$;
select is(pg_temp.reads_of(:'caro', :'beto', s.status, s.expires), s.seen,
          format('an owner %s: another member reads %s of the track and its offer', s.label, s.seen))
  from (values ('active', 'active', interval '30 days', 'both'),
               ('suspended', 'suspended', '30 days', 'none'),
               ('past the access period', 'active', '-1 day', 'none'),
               ('without an access period', 'active', null, 'none'),
               ('active again', 'active', '30 days', 'both')) s(label, status, expires, seen);

select * from finish();
rollback;
