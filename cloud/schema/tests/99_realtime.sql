-- Change notices: the payloads a listener on "djt_realtime" receives. Notices are only sent at
-- commit, so the changes are made and committed over a second connection and removed at the end.
select plan(10);

select dblink_connect('listener', current_setting('djt.test_conninfo'));
select dblink_exec('listener', 'listen djt_realtime');
select dblink_connect('actor', current_setting('djt.test_conninfo'));

create temp table ids as
select dblink_exec('actor', 'set search_path = public, extensions') as ok;
select (select x from dblink('actor', $$select tests.member('RT Ana')::text$$) as t(x text)) as ana \gset
select (select x from dblink('actor', $$select tests.member('RT Beto')::text$$) as t(x text)) as beto \gset
select (select x from dblink('actor', format('select tests.folder(%L, %L)::text', :'ana', '/rt/ana')) as t(x text)) as fa \gset
select (select x from dblink('actor', format('select id::text from tests.tracks(%L, %L, array[%L]) id', :'ana', :'fa', 'rt.mp3')) as t(x text)) as song \gset

-- Drain what the setup sent.
select pg_sleep(0.3);
select count(*) >= 0 from dblink_get_notify('listener');

create temp table got (n serial, payload jsonb);
create or replace function pg_temp.collect() returns void language sql as $$
  select pg_sleep(0.3);
  insert into got (payload) select extra::jsonb from dblink_get_notify('listener') where notify_name = 'djt_realtime';
$$;

select dblink_exec('actor', format($$begin; select tests.act_as(%L); select enqueue_transfer(%L, %L); commit$$, :'beto', :'song', :'ana'));
select pg_temp.collect();
select is((select payload from got where payload ->> 'table' = 'transfers'),
  jsonb_build_object('schema', 'public', 'table', 'transfers', 'type', 'INSERT',
    'ids', jsonb_build_object('id', (select x from dblink('actor', 'select id::text from transfers') t(x text)),
                              'sender_id', :'ana', 'receiver_id', :'beto')),
  'a new request names the table, the event and the filter columns, nothing else');

truncate got;
select dblink_exec('actor', format($$begin; select tests.act_as(%L); select heartbeat_dj_presence(repeat('e', 64)); commit$$, :'ana'));
select dblink_exec('actor', format($$begin; select tests.act_as(%L); select heartbeat_dj_presence(repeat('e', 64)); commit$$, :'ana'));
select pg_temp.collect();
select results_eq($$select payload ->> 'type', payload -> 'ids' from got order by n$$,
  format($$values ('INSERT', %L::jsonb)$$, jsonb_build_object('user_id', :'ana')),
  'a member coming online is notified with the member id; a heartbeat while online is not');

-- Only changes of the online set are news: coming back after the 180-second window, a new
-- peer identity, a removal. A heartbeat 179 seconds after the previous one keeps the member
-- online and is silent. (Moving the time back by hand is a change too: drained each time.)
truncate got;
select dblink_exec('actor', format($$begin; update dj_presence set last_seen_at = now() - interval '179 seconds' where user_id = %L; commit$$, :'ana'));
select pg_temp.collect();
select is((select count(*)::int from got), 1, 'moving the time back is notified');
truncate got;
select dblink_exec('actor', format($$begin; select tests.act_as(%L); select heartbeat_dj_presence(repeat('e', 64)); commit$$, :'ana'));
select pg_temp.collect();
select is_empty($$select * from got$$, 'a heartbeat 179 seconds after the previous one is silent');
select dblink_exec('actor', format($$begin; update dj_presence set last_seen_at = now() - interval '181 seconds' where user_id = %L; commit$$, :'ana'));
select pg_temp.collect();
truncate got;
select dblink_exec('actor', format($$begin; select tests.act_as(%L); select heartbeat_dj_presence(repeat('e', 64)); commit$$, :'ana'));
select dblink_exec('actor', format($$begin; select tests.act_as(%L); select heartbeat_dj_presence(repeat('d', 64)); commit$$, :'ana'));
select dblink_exec('actor', format($$begin; delete from dj_presence where user_id = %L; commit$$, :'ana'));
select pg_temp.collect();
select results_eq($$select payload ->> 'type', payload -> 'ids' ->> 'user_id' from got order by n$$,
  format($$values ('UPDATE', %L), ('UPDATE', %L), ('DELETE', %L)$$, :'ana', :'ana', :'ana'),
  'coming back after 181 seconds, a new peer identity and a removal are notified');

truncate got;
select dblink_exec('actor', format($$begin; select tests.act_as(%L); select create_chat_group('RT sala', 'public'); commit$$, :'ana'));
select dblink_exec('actor', format($$begin; select tests.act_as(%L); insert into messages (group_id, sender_id, body) select id, %L, 'mensaje secreto' from groups; commit$$, :'ana', :'ana'));
select pg_temp.collect();
select is((select payload -> 'ids' ?& array['id', 'group_id'] and not (payload::text like '%secreto%')
             from got where payload ->> 'table' = 'messages'),
  true, 'a message notice carries its ids and never its body');
select ok(exists (select 1 from got where payload ->> 'table' = 'group_members'
                   and payload -> 'ids' ? 'user_id' and payload -> 'ids' ? 'group_id'),
  'membership notices carry group and member ids');

truncate got;
select dblink_exec('actor', $$begin; insert into chart_entries (rank, title, source_name) select n, 't', 's' from generate_series(1, 50) n; commit$$);
select pg_temp.collect();
select results_eq($$select payload ->> 'table', payload -> 'ids' from got$$,
  $$values ('chart_entries', '{}'::jsonb)$$, 'a bulk chart replacement sends one notice');

truncate got;
select dblink_exec('actor', format($$begin; select tests.act_as(%L); select heartbeat_dj_presence(repeat('f', 64)); rollback$$, :'ana'));
select pg_temp.collect();
select is_empty($$select * from got$$, 'a rolled-back change sends nothing');

truncate got;
select dblink_exec('actor', format($$begin; update transfers set status = 'waiting' where receiver_id = %L; delete from transfers; commit$$, :'beto'));
select pg_temp.collect();
select results_eq($$select payload ->> 'type' from got where payload ->> 'table' = 'transfers' order by n$$,
  $$values ('UPDATE'), ('DELETE')$$, 'updates and deletes are notified too');

-- Leave the database as the other suites expect it.
select dblink_exec('actor', $$begin; delete from chart_entries; delete from groups where name = 'RT sala'; delete from auth.users where email like 'rt.%'; commit$$);
select dblink_disconnect('actor');
select dblink_disconnect('listener');
select * from finish();
