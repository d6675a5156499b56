begin;
select plan(6);

select has_table('public', t, t || ' exists')
  from unnest(array['profiles', 'music_folders', 'tracks', 'file_offers', 'transfers']) t;

select is(
  (select count(*)::int from pg_class c join pg_namespace n on n.oid = c.relnamespace
    where n.nspname = 'public' and c.relkind = 'r' and not c.relrowsecurity),
  0, 'every public table has row-level security on');

select * from finish();
rollback;
