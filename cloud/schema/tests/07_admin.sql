-- The administration panel's lists and actions.
begin;
select plan(22);

select tests.member('Owner', 'owner') as owner \gset
select tests.member('Admin Uno', 'admin') as admin \gset
select tests.member('Ana DJ') as ana \gset
select tests.member('Nuevo', 'dj', 'pending', null) as nuevo \gset
select tests.folder(:'ana', '/music/ana') as fa \gset
select id as song from tests.tracks(:'ana', :'fa', array['a.mp3', 'b.mp3']) id limit 1 \gset
insert into file_offers (track_id, owner_id, p2p_ticket, endpoint_id) values (:'song', :'ana', 't', repeat('e', 64));
insert into transfers (track_id, sender_id, receiver_id) values (:'song', :'ana', :'admin');

-- Lists are for administrators only.
select tests.act_as(:'ana');
select throws_like($$select * from admin_list_profiles()$$, '%Solo los administradores%', 'a dj cannot list members');
select throws_like($$select * from admin_list_activity(0, 200)$$, '%Solo los administradores%', 'nor read the activity');
select is_empty($$select * from admin_audit_log$$, 'nor read the audit table');
reset role;

-- An admin approves with 30 days, never another period.
select tests.act_as(:'admin');
select throws_like(format('select review_profile(%L, %L, %L, 90, %L)', :'nuevo', 'active', 'dj', 'nota'),
  '%Solo el administrador protegido%', 'an admin cannot choose the period');
select review_profile(:'nuevo', 'active', 'dj', 30, 'Autorizado desde el panel de Admin por Admin Uno');
reset role;
select results_eq(format($$select status, role, subscription_expires_at between now() + interval '29 days 23 hours' and now() + interval '30 days 1 hour' from profiles where id = %L$$, :'nuevo'),
  $$values ('active', 'dj', true)$$, 'approval by an admin gives 30 days');
select tests.act_as(:'admin');
select throws_like(format('select review_profile(%L, %L, null, 30, null)', :'admin', 'suspended'),
  '%propia cuenta%', 'nobody acts on their own row');
select throws_like(format('select set_member_subscription(%L, 30, false)', :'ana'),
  '%Solo el administrador protegido%', 'periods are the owner''s');
select throws_like(format('select set_folder_browser_visibility(%L, false)', :'fa'),
  '%Solo el administrador protegido%', 'folders are the owner''s');
select throws_like(format('select admin_remove_music_folder(%L)', :'fa'),
  '%Solo el administrador protegido%', 'removing folders is the owner''s');
select admin_set_profile_role(:'ana', 'moderator', null);
select is((select role from profiles where id = :'ana'), 'moderator', 'an admin changes roles');
select throws_like(format('select admin_set_profile_role(%L, %L, null)', :'ana', 'owner'),
  '%Rol no válido%', 'nobody is made owner from the panel');
select is(admin_request_catalog_refresh(null), 4, 'a network-wide refresh reaches every active member');
select is(admin_request_catalog_refresh(null), 4, 'asking again counts them without duplicating requests');
reset role;
select is((select count(*)::int from catalog_refresh_requests where status = 'pending'), 4, 'one pending request per member');

-- The owner's actions.
select tests.act_as(:'owner');
select review_profile(:'ana', 'suspended', 'moderator', null, 'Estado suspended asignado por Owner');
select is((select status from admin_list_profiles() where id = :'ana'), 'suspended', 'the owner suspends');
select review_profile(:'ana', 'active', 'moderator', 365, null);
select ok((select subscription_expires_at > now() + interval '364 days' from admin_list_profiles() where id = :'ana'),
  'the owner chooses the period');
select set_member_subscription(:'ana', null, true);
select is((select extract(year from subscription_expires_at)::int from admin_list_profiles() where id = :'ana'), 2099,
  'a permanent period runs to 2099');
select set_folder_browser_visibility(:'fa', false);
select results_eq($$select folder_name, browser_visible, file_count from admin_list_music_folders()$$,
  $$values ('ana', false, 2::bigint)$$, 'the folder list shows the hidden folder and its files');
select is(admin_remove_music_folder(:'fa'),
  '{"removed": true, "deleted_tracks": 2, "deleted_offers": 1, "deleted_transfers": 1}'::jsonb,
  'removing a folder reports what went with it');
select is_empty($$select * from admin_list_music_folders()$$, 'the folder is gone');
select create_chat_group('Sala', 'public') as sala \gset
insert into messages (group_id, sender_id, body) values (:'sala', :'owner', 'hola');
select is(admin_delete_chat_group(:'sala'), '{"deleted_members": 4, "deleted_messages": 1}'::jsonb,
  'deleting a group reports its members and messages');
select results_eq($$select actor_name, count(*)::int from admin_list_activity(0, 200) group by 1 order by 1$$,
  $$values ('Admin Uno', 4), ('Owner', 6)$$, 'every action wrote one audit row');
reset role;

select * from finish();
rollback;
