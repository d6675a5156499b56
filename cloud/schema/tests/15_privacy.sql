-- Private columns, change records as each subscriber may see them, DJ names, e-mails and photos.
begin;
select plan(24);

select tests.member('Owner', 'owner') as owner \gset
select tests.member('Admin Uno', 'admin') as admin \gset
select tests.member('Ana DJ') as ana \gset
select tests.member('Beto DJ') as beto \gset
select tests.member('Nuevo', 'dj', 'pending', null) as nuevo \gset
select tests.folder(:'ana', '/home/ana/música') as fa \gset
select id as song from tests.tracks(:'ana', :'fa', array['song.mp3']) id \gset
insert into transfers (track_id, sender_id, receiver_id) values (:'song', :'ana', :'beto') returning id as request \gset

-- Another member's e-mail, period and reviewer are not theirs to read; the public columns are.
select tests.act_as(:'beto');
select throws_like(format('select email from profiles where id = %L', :'ana'), '%permission denied%',
  'a member cannot read another member''s e-mail');
select throws_like('select subscription_expires_at, reviewed_by from profiles', '%permission denied%',
  'nor access periods and reviewers');
select throws_like('select * from profiles', '%permission denied%', 'so a whole-row read is refused');
select is((select artist_name from profiles where id = :'ana'), 'Ana DJ', 'the directory columns stay readable');
select results_eq('select email, subscription_expires_at > now() from get_my_profile()',
  $$values ('beto.dj@example.test', true)$$, 'the member reads their own row whole');
reset role;
select tests.act_as(:'nuevo');
select is((select status from get_my_profile()), 'pending', 'also before admission');
reset role;
select tests.act_as(:'admin');
select is((select email from admin_list_profiles() where id = :'ana'), 'ana.dj@example.test',
  'staff read e-mails through the panel''s list');
select is_empty(format('select local_path from music_folders where id = %L', :'fa'),
  'staff do not read a member''s local path');
reset role;
select tests.act_as(:'ana');
select is((select local_path from music_folders where id = :'fa'), '/home/ana/música', 'its owner does');
reset role;

-- Change records: what each subscriber would receive for one notice.
create function pg_temp.record(viewer uuid, tbl text, change text, ids jsonb, filter jsonb default '{}')
returns jsonb
language plpgsql as $$
declare
  result jsonb;
begin
  perform tests.act_as(viewer);
  result := djt_private.realtime_record(tbl, change, ids, filter);
  perform set_config('role', 'none', true);
  return result;
end
$$;

select ok(pg_temp.record(:'beto', 'profiles', 'UPDATE', jsonb_build_object('id', :'ana', 'status', 'active'))
          ?& array['artist_name', 'photo_url']
          and not pg_temp.record(:'beto', 'profiles', 'UPDATE', jsonb_build_object('id', :'ana', 'status', 'active'))
          ?| array['email', 'subscription_expires_at', 'reviewed_by'],
  'a profile record carries the readable columns and no private one');
select is(pg_temp.record(:'nuevo', 'profiles', 'UPDATE', jsonb_build_object('id', :'ana', 'status', 'active')), null,
  'a pending account hears of nobody else''s profile');
select is(pg_temp.record(:'nuevo', 'dj_presence', 'INSERT', jsonb_build_object('user_id', :'ana')), null,
  'nor of presence');
select is(pg_temp.record(:'admin', 'music_folders', 'UPDATE', jsonb_build_object('id', :'fa', 'owner_id', :'ana')), '{}'::jsonb,
  'staff hear of a folder change without its row');
select is(pg_temp.record(:'ana', 'music_folders', 'UPDATE', jsonb_build_object('id', :'fa', 'owner_id', :'ana')) ->> 'local_path',
  '/home/ana/música', 'its owner receives the row');
select results_eq(format($$select v, pg_temp.record(v, 'transfers', 'DELETE', %L::jsonb) from unnest(array[%L, %L, %L]::uuid[]) v$$,
    jsonb_build_object('id', :'request', 'sender_id', :'ana', 'receiver_id', :'beto'), :'ana', :'beto', :'admin'),
  format($$values (%L::uuid, '{}'::jsonb), (%L::uuid, '{}'::jsonb), (%L::uuid, null::jsonb)$$, :'ana', :'beto', :'admin'),
  'a deleted request is news for its two parties only');
select is(pg_temp.record(:'beto', 'transfers', 'DELETE', jsonb_build_object('id', :'request', 'sender_id', :'ana', 'receiver_id', :'beto'),
                         jsonb_build_object('status', 'queued')), null,
  'a DELETE cannot be judged against a filter on a column the notice lacks');
select is(pg_temp.record(:'beto', 'transfers', 'UPDATE', jsonb_build_object('id', :'request', 'sender_id', :'ana', 'receiver_id', :'beto'),
                         jsonb_build_object('status', 'cancelled')), null,
  'an update that does not match the filter is not news');
select is(pg_temp.record(:'beto', 'transfers', 'UPDATE', jsonb_build_object('id', :'request', 'sender_id', :'ana', 'receiver_id', :'beto'),
                         jsonb_build_object('receiver_id', :'beto')) ->> 'status', 'queued',
  'one that does carries the row');

-- DJ names: cleaned of invisible and control characters, unique regardless of case.
select tests.act_as(:'beto');
select is((update_my_profile(new_artist_name => E'  \u202eBeto\u200b \u0007Nuevo\ufeff ')).artist_name, 'Beto Nuevo',
  'control, bidirectional and invisible characters are removed from a name');
select throws_like(format('select update_my_profile(new_artist_name => %L)', E'ana\u200d dj'), '%ya está en uso%',
  'another member''s name, in any case and with hidden characters, is refused');
select throws_like(format('select update_my_profile(new_photo_url => %L)', 'http://127.0.0.1:8787/x.png'),
  '%foto no es válida%', 'a photo outside the cloud''s storage is refused');
select lives_ok(format('select update_my_profile(new_photo_url => %L)',
    'http://127.0.0.1:54321/storage/v1/object/sign/profile-photos/' || :'beto' || '/profile-1.png?token=abc.def-ghi'),
  'a signed address of the member''s own photo is kept');
reset role;
select throws_like($$insert into auth.users (id, email, raw_user_meta_data)
    values (gen_random_uuid(), 'otro@example.test', '{"artist_name": "OWNER"}')$$,
  '%ya está en uso%', 'sign-up with a name in use is refused');
select throws_like(format('insert into auth.users (id, email) values (gen_random_uuid(), %L)', E'ana.dj\u200b@example.test'),
  '%caracteres invisibles%', 'an e-mail with an invisible character is refused');

select * from finish();
rollback;
