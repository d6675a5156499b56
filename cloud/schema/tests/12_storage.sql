-- Storage buckets and policies as a hosted project takes them: members keep their own photo
-- folder, releases are public and written by the service only.
begin;
select plan(8);

select tests.member('Foto Ana') as ana \gset
select tests.member('Foto Beto') as beto \gset
select tests.member('Foto Pendiente', 'dj', 'pending') as pending \gset
insert into storage.objects (bucket_id, name, owner_id) values
  ('profile-photos', :'beto' || '/avatar.png', :'beto'), ('app-releases', 'DJ-Tarsels-9.9.zip', null);

select results_eq($$select id, public, file_size_limit from storage.buckets where id in ('profile-photos', 'app-releases') order by id$$,
  $$values ('app-releases', true, 1073741824::bigint), ('profile-photos', false, 5242880::bigint)$$,
  'the buckets: releases public, photos private');

select tests.act_as(:'ana');
select lives_ok(format($$insert into storage.objects (bucket_id, name, owner_id) values ('profile-photos', '%s/avatar.png', %L)$$, :'ana', :'ana'),
  'a member writes in their own folder');
select throws_ok(format($$insert into storage.objects (bucket_id, name, owner_id) values ('profile-photos', '%s/intruso.png', %L)$$, :'beto', :'ana'),
  '42501', null, 'and nowhere else');
select throws_ok($$insert into storage.objects (bucket_id, name) values ('app-releases', 'DJ-Tarsels-9.9.1.zip')$$,
  '42501', null, 'releases are not written by members');
select set_eq($$select name from storage.objects$$,
  format($$values ('%s/avatar.png'), ('DJ-Tarsels-9.9.zip')$$, :'ana'),
  'a member sees their own photos and the releases, not others'' photos');
with gone as (delete from storage.objects returning 1)
select is((select count(*)::int from gone), 1, 'a member removes only their own photos');
reset role;

select tests.act_as(:'pending');
select throws_ok(format($$insert into storage.objects (bucket_id, name) values ('profile-photos', '%s/avatar.png')$$, :'pending'),
  '42501', null, 'a member the entry rule keeps out writes nothing');
reset role;

select tests.act_as_anon();
select results_eq($$select name from storage.objects$$, $$values ('DJ-Tarsels-9.9.zip')$$,
  'anonymous callers see the releases only');
reset role;

select * from finish();
rollback;
