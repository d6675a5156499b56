begin;
select plan(9);

select has_table('public', t, t || ' exists')
  from unnest(array['profiles', 'music_folders', 'tracks', 'file_offers', 'transfers']) t;

select is(
  (select count(*)::int from pg_class c join pg_namespace n on n.oid = c.relnamespace
    where n.nspname = 'public' and c.relkind = 'r' and not c.relrowsecurity),
  0, 'every public table has row-level security on');

select col_is_unique('public', 'tracks', array['owner_id', 'folder_id', 'source_relative_path'],
  'tracks are unique per owner, folder and relative path');
select col_is_unique('public', 'file_offers', array['track_id', 'owner_id'],
  'one offer per track and owner');
select fk_ok('public', 'messages', 'sender_id', 'public', 'profiles', 'id');

select * from finish();
rollback;
