-- The chart refresh lease and replacement; the release check.
begin;
select plan(10);

select tests.member('Ana DJ') as ana \gset
select tests.member('Beto DJ') as beto \gset

select tests.act_as(:'ana');
select is(claim_chart_refresh(), true, 'the first client gets the refresh');
reset role;
select tests.act_as(:'beto');
select is(claim_chart_refresh(), false, 'a second client does not while the lease runs');
select throws_like($$select replace_chart_entries('[{"title": "x", "source_name": "s", "rank": 1}]')$$,
  '%no está asignada%', 'only the lease holder replaces the entries');
reset role;
select tests.act_as(:'ana');
select throws_like($$select replace_chart_entries('[{"title": "", "source_name": "s", "rank": 1}]')$$,
  '%título, fuente y posición%', 'a list without one usable entry is refused');
select is(replace_chart_entries(jsonb_build_array(
    jsonb_build_object('genre', 'Salsa', 'rank', 1, 'title', 'Uno', 'artist', 'A', 'source_name', 'Apple Music DO',
                       'source_url', 'https://example.test/1', 'source_item_id', '1', 'image_url', null,
                       'published_at', '2026-12-01T00:00:00Z'),
    jsonb_build_object('genre', 'Música Típica', 'rank', 2, 'title', 'Dos', 'source_name', 'Apple Music DO'))),
  2, 'the holder replaces the entries');
select results_eq($$select title, genre, rank, fetched_at is not null from chart_entries order by rank$$,
  $$values ('Uno', 'Salsa', 1, true), ('Dos', 'Música Típica', 2, true)$$,
  'the table holds exactly the new entries, stamped by the cloud');
select is(claim_chart_refresh(), false, 'right after a refresh nobody refreshes again');
reset role;

insert into app_releases (platform, version, download_url, sha256, notes, mandatory) values
  ('macos-x86_64', '0.9.9', 'https://example.test/a', repeat('a', 64), null, false),
  ('macos-x86_64', '0.10.0', 'https://example.test/b', repeat('b', 64), 'Notas', true),
  ('linux-x86_64', '9.0.0', 'https://example.test/c', repeat('c', 64), null, false);
insert into app_releases (platform, version, download_url, sha256, withdrawn_at) values
  ('macos-x86_64', '0.11.0', 'https://example.test/d', repeat('d', 64), now());
select tests.act_as_anon();
select results_eq($$select version, download_url, sha256, notes, mandatory from get_latest_app_release('macos-x86_64')$$,
  format('values (%L, %L, %L, %L, true)', '0.10.0', 'https://example.test/b', repeat('b', 64), 'Notas'),
  'the newest release by number, withdrawn ones left out, also before sign-in');
select is_empty($$select * from get_latest_app_release('plan9')$$, 'no release for an unknown platform');
select throws_like($$select * from app_releases$$, '%permission denied%', 'the table itself stays closed');
reset role;

select * from finish();
rollback;
