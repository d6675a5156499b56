-- A track its owner hid from the catalogue (still available) cannot be requested by id, and
-- its row stays out of the would-be requester's reach.
begin;
select plan(5);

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

select * from finish();
rollback;
