-- Two sessions of one member racing for the last credit: one wins, the other waits for it and is
-- refused. The sessions are real connections, so the fixture is committed and removed at the end.
set client_min_messages = warning;
select plan(5);

select dblink_connect('setup', current_setting('djt.test_conninfo'));
select dblink_connect('one', current_setting('djt.test_conninfo'));
select dblink_connect('two', current_setting('djt.test_conninfo'));
select dblink_exec(c, 'set search_path = public, extensions') from unnest(array['setup', 'one', 'two']) c;

select (select x from dblink('setup', $$select tests.member('Race Ana')::text$$) t(x text)) as ana \gset
select (select x from dblink('setup', $$select tests.member('Race Beto')::text$$) t(x text)) as beto \gset
select (select x from dblink('setup', format('select tests.folder(%L, %L)::text', :'ana', '/race/ana')) t(x text)) as fa \gset
select (select x from dblink('setup', format('select id::text from tests.tracks(%L, %L, array[%L]) id', :'ana', :'fa', 'a.mp3')) t(x text)) as a \gset
select (select x from dblink('setup', format('select id::text from tests.tracks(%L, %L, array[%L]) id', :'ana', :'fa', 'b.mp3')) t(x text)) as b \gset
select (select x from dblink('setup', format('select id::text from tests.tracks(%L, %L, array[%L]) id', :'ana', :'fa', 'c.mp3')) t(x text)) as c \gset
-- Nineteen open requests: one credit left.
select dblink_exec('setup', format($$insert into transfers (track_id, sender_id, receiver_id, status)
  select %L, %L, %L, 'waiting' from generate_series(1, 19)$$, :'c', :'ana', :'beto'));
select (select x from dblink('setup', format($$insert into transfers (track_id, sender_id, receiver_id, status)
  values (%L, %L, %L, 'failed') returning id::text$$, :'c', :'ana', :'beto')) t(x text)) as failed \gset

-- Session one takes the last credit and holds its transaction open.
select dblink_exec('one', 'begin');
select x from dblink('one', format('select tests.act_as(%L)::text', :'beto')) t(x text);
select is((select x from dblink('one', format('select status from enqueue_transfer(%L, %L)', :'a', :'ana')) t(x text)),
  'queued', 'the first session gets the last credit');
-- Session two asks at the same time: it must wait for the first to finish.
select dblink_send_query('two', format($$select tests.act_as(%L)::text, (enqueue_transfer(%L, %L)).status$$,
  :'beto', :'b', :'ana'));
select pg_sleep(0.5);
select is(dblink_is_busy('two'), 1, 'the second session waits for the first');
select dblink_exec('one', 'commit');
select count(*) from dblink_get_result('two', false) t(x text, y text);
select matches(dblink_error_message('two'), 'créditos de descarga', 'then it is refused: the credit is spent');
select count(*) from dblink_get_result('two', false) t(x text, y text);

-- Reopening races the same way against a new request.
select dblink_exec('setup', format($$update transfers set status = 'cancelled' where receiver_id = %L and track_id = %L$$, :'beto', :'a'));
select dblink_exec('one', 'begin');
select x from dblink('one', format('select tests.act_as(%L)::text', :'beto')) t(x text);
select dblink_exec('one', format($$update transfers set status = 'queued' where id = %L$$, :'failed'));
select dblink_send_query('two', format($$select tests.act_as(%L)::text, (enqueue_transfer(%L, %L)).status$$,
  :'beto', :'b', :'ana'));
select pg_sleep(0.5);
select dblink_exec('one', 'commit');
select count(*) from dblink_get_result('two', false) t(x text, y text);
select matches(dblink_error_message('two'), 'créditos de descarga', 'a reopened request holds the lock like a new one');
select count(*) from dblink_get_result('two', false) t(x text, y text);
select is((select x from dblink('setup', format($$select count(*)::text from transfers
    where receiver_id = %L and status in ('queued', 'waiting', 'downloading', 'verifying')$$, :'beto')) t(x text)),
  '20', 'twenty open requests for a credit of twenty, never more');

select dblink_exec('setup', $$delete from auth.users where email like 'race.%'$$);
select dblink_disconnect(c) from unnest(array['setup', 'one', 'two']) c;
select * from finish();
