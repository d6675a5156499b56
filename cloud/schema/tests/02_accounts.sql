-- Sign-up, the entry rule, the protected owner and the append-only audit trail.
begin;
select plan(22);

select tests.member('Owner', 'owner') as owner \gset
select tests.member('Admin Uno', 'admin') as admin \gset
select tests.member('Ana DJ') as ana \gset
select tests.member('Expired DJ', 'dj', 'active', -1) as expired \gset
select tests.folder(:'ana', '/music/ana') as ana_folder \gset
select tests.tracks(:'ana', :'ana_folder', array['a.mp3']) as ana_track \gset

-- A sign-up creates a pending "dj" profile from its metadata, whatever else the metadata says.
insert into auth.users (id, email, raw_user_meta_data)
values ('00000000-0000-0000-0000-00000000000a', 'nuevo@example.test',
        '{"artist_name": "  DJ Nuevo  ", "professional_link": " https://mixcloud.example/nuevo ", "role": "owner"}');
select results_eq(
  $$select status, role, artist_name, professional_link, email from profiles
     where id = '00000000-0000-0000-0000-00000000000a'$$,
  $$values ('pending', 'dj', 'DJ Nuevo', 'https://mixcloud.example/nuevo', 'nuevo@example.test')$$,
  'sign-up makes a pending dj profile with the trimmed name and link');
insert into auth.users (id, email, raw_user_meta_data)
values ('00000000-0000-0000-0000-00000000000b', 'sin.nombre@example.test', '{}');
select is((select artist_name from profiles where id = '00000000-0000-0000-0000-00000000000b'),
  'sin.nombre', 'a sign-up without a DJ name takes the mail''s local part');

-- A pending member reads their own profile and nothing else.
select tests.act_as('00000000-0000-0000-0000-00000000000a');
select results_eq($$select count(*)::int from profiles$$, array[1], 'pending member sees only their own profile');
select is_empty($$select * from tracks$$, 'pending member sees no tracks');
select is_empty($$select * from music_folders$$, 'pending member sees no folders');
select throws_like($$select heartbeat_dj_presence(repeat('a', 64))$$, '%Cuenta no activa%',
  'pending member cannot send presence');
select throws_like($$select * from get_my_download_credit()$$, '%Cuenta no activa%',
  'pending member has no credit');
select throws_like($$update profiles set status = 'active' where id = auth.uid()$$, '%permission denied%',
  'members cannot write their profile row directly');
reset role;

-- An expired period fails the entry rule too.
select tests.act_as(:'expired');
select throws_like($$select * from search_tracks_cursor_page('a')$$, '%Cuenta no activa%',
  'an expired access period is refused');
reset role;

-- An active member sees the active directory and the catalogue.
select tests.act_as(:'ana');
select results_eq($$select count(*)::int from profiles$$, array[4],
  'active member sees the active profiles (owner, admin, self, expired-but-active status)');
select ok((select count(*) from tracks) = 1, 'active member sees the catalogue');
reset role;

-- The owner account: nobody changes it, and there is only one.
select throws_like(format('select review_profile(%L, %L, null, 30, null)', :'owner', 'suspended'),
  '%administradores%', 'administration procedures need a signed-in administrator');
select tests.act_as(:'admin');
select throws_like(format('select review_profile(%L, %L, null, 30, null)', :'owner', 'suspended'),
  '%protegida%', 'an admin cannot suspend the owner');
select throws_like(format('select admin_set_profile_role(%L, %L, null)', :'owner', 'dj'),
  '%protegida%', 'an admin cannot change the owner''s role');
reset role;
select tests.act_as(:'owner');
select throws_like(format('select admin_set_profile_role(%L, %L, null)', :'owner', 'dj'),
  '%protegida%', 'the owner cannot change their own role either');
reset role;
select throws_like(format('update profiles set subscription_expires_at = now() where id = %L', :'owner'),
  '%protegida%', 'not even a direct update changes the owner''s period');
select throws_like(format('update profiles set role = %L where id = %L', 'owner', :'ana'),
  '%protegida%', 'nobody becomes owner by an update');
select throws_like(format('select djt_private.establish_owner(%L)', :'ana'),
  '%already the owner%', 'there is only one owner');

-- The audit trail is append-only for everyone, the superuser included.
select djt_private.audit((select p from profiles p where id = :'admin'), 'test', null, null, 'entrada');
select throws_like($$update admin_audit_log set summary = 'cambiado'$$, '%no se puede modificar%',
  'audit rows cannot be updated');
select throws_like($$delete from admin_audit_log$$, '%no se puede modificar%', 'audit rows cannot be deleted');

-- Anonymous callers reach only the release check.
select tests.act_as_anon();
select throws_like($$select * from profiles$$, '%permission denied%', 'anonymous callers read no table');
select throws_like($$select heartbeat_dj_presence(repeat('a', 64))$$, '%permission denied%',
  'anonymous callers call no member procedure');
reset role;

select * from finish();
rollback;
