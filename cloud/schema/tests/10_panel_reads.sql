-- The panel's read rights (owner and admins see pending members and every refresh request;
-- nobody else does) and chart lists with unusable entries.
begin;
select plan(12);

select tests.member('Owner', 'owner') as owner \gset
select tests.member('Admin Uno', 'admin') as admin \gset
select tests.member('Mod Uno', 'moderator') as moderator \gset
select tests.member('Ana DJ') as ana \gset
select tests.member('Nuevo', 'dj', 'pending', null) as nuevo \gset
select tests.folder(:'ana', '/music/ana') as fa \gset
insert into catalog_refresh_requests (target_user_id, requested_by) values (:'ana', :'owner');

-- What each caller reads of another member's rows: the pending profile, Ana's folder, Ana's request.
create function pg_temp.seen(viewer uuid, nuevo uuid, folder uuid, ana uuid) returns text
language plpgsql as $$
declare
  result text;
begin
  perform tests.act_as(viewer);
  select format('%s/%s/%s',
    (select count(*) from profiles where id = nuevo),
    (select count(*) from music_folders where id = folder),
    (select count(*) from catalog_refresh_requests where target_user_id = ana)) into result;
  reset role;
  return result;
end
$$;
grant execute on function pg_temp.seen(uuid, uuid, uuid, uuid) to authenticated;

-- Folder rows carry the owner's local path: staff list folders through admin_list_music_folders.
select is(pg_temp.seen(:'owner', :'nuevo', :'fa', :'ana'), '1/0/1', 'the owner reads profiles and requests, not folder rows');
select is(pg_temp.seen(:'admin', :'nuevo', :'fa', :'ana'), '1/0/1', 'an admin too');
select is(pg_temp.seen(:'moderator', :'nuevo', :'fa', :'ana'), '0/0/0', 'a moderator reads none of them');
select is(pg_temp.seen(:'nuevo', :'nuevo', :'fa', :'ana'), '1/0/0', 'a pending member reads only their own profile');
update profiles set status = 'suspended' where id = :'admin';
select is(pg_temp.seen(:'admin', :'nuevo', :'fa', :'ana'), '0/0/0', 'a suspended admin reads none of them');
update profiles set status = 'active' where id = :'admin';

select tests.act_as(:'admin');
create temp table changed as select 0 as n;
grant all on changed to authenticated;
with u as (update music_folders set display_name = 'x' where id = :'fa' returning 1)
update changed set n = (select count(*) from u);
select is((select n from changed), 0, 'reading other folders gives no right to change them');
select is((select count(*)::int from profiles where id = :'nuevo' and status = 'pending'), 1,
  'the panel''s change notice for a new sign-up has a readable row');
reset role;

-- Charts: an entry without title or with an odd rank is skipped, the others are stored in order.
select tests.act_as(:'ana');
select is(claim_chart_refresh(), true, 'the member holds the chart lease');
select is(replace_chart_entries(jsonb_build_array(
    jsonb_build_object('rank', 1, 'title', 'Uno', 'source_name', 'Apple Music DO'),
    jsonb_build_object('rank', 2, 'title', '', 'source_name', 'Apple Music DO'),
    jsonb_build_object('rank', 0, 'title', 'Cero', 'source_name', 'Apple Music DO'),
    jsonb_build_object('rank', 'tres', 'title', 'Tres', 'source_name', 'Apple Music DO'),
    jsonb_build_object('rank', 4, 'title', 'Cuatro'),
    jsonb_build_object('rank', '5', 'title', 'Cinco', 'source_name', 'Apple Music DO'))),
  2, 'unusable entries are skipped, not fatal');
select results_eq($$select rank, title from chart_entries order by rank$$,
  $$values (1, 'Uno'), (5, 'Cinco')$$, 'the usable entries are stored');
reset role;
update chart_refresh_lease set last_refreshed_at = null;
select tests.act_as(:'ana');
select is(claim_chart_refresh(), true, 'the lease can be claimed again');
select throws_like($$select replace_chart_entries('[{"title": "", "source_name": "s", "rank": 1}]')$$,
  '%Ninguna entrada%', 'a list with nothing usable keeps the stored charts');
reset role;

select * from finish();
rollback;
