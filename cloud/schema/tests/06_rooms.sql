-- Groups, membership, messages, vetoes and direct conversations.
begin;
select plan(20);

select tests.member('Owner', 'owner') as owner \gset
select tests.member('Admin Uno', 'admin') as admin \gset
select tests.member('Mod Global', 'moderator') as modg \gset
select tests.member('Ana DJ') as ana \gset
select tests.member('Beto DJ') as beto \gset
select tests.member('Later DJ', 'dj', 'pending', null) as later \gset

-- Creating groups: anyone a public one, only moderators and up a private one.
select tests.act_as(:'ana');
select create_chat_group('  Salsa Room  ', 'public') as salsa \gset
select results_eq(format('select name, visibility, created_by::text from groups where id = %L', :'salsa'),
  format('values (%L, %L, %L)', 'Salsa Room', 'public', :'ana'), 'a dj creates a public group');
select is((select member_role from group_members where group_id = :'salsa' and user_id = :'ana'), 'owner',
  'the creator owns it');
select throws_like($$select create_chat_group('Privado', 'private')$$, '%Solo moderadores%',
  'a dj cannot create a private group');
select throws_like($$select create_chat_group(' x ', 'public')$$, '%al menos 2 caracteres%',
  'a one-character name is refused');
select throws_like($$select create_chat_group('Sala', 'secret')$$, '%pública o privada%',
  'an unknown visibility is refused');
reset role;
select is((select count(*)::int from group_members where group_id = :'salsa'), 5,
  'a public group holds every active member');
update profiles set status = 'active', subscription_expires_at = now() + interval '30 days' where id = :'later';
select ok(exists (select 1 from group_members where group_id = :'salsa' and user_id = :'later'),
  'a member activated later joins the public groups');

select tests.act_as(:'modg');
select create_chat_group('VIP', 'private') as vip \gset
select lives_ok(format('insert into group_members (group_id, user_id, member_role, removed_at) values (%L, %L, %L, null)', :'vip', :'beto', 'member'),
  'the private group''s owner adds a member');
select throws_like(format('insert into group_members (group_id, user_id, member_role) values (%L, %L, %L)', :'vip', :'ana', 'moderator'),
  '%row-level security%', 'members are only ever added as plain members');
reset role;

-- Reading: a private group is invisible to those outside it.
select tests.act_as(:'ana');
select is_empty(format('select * from groups where id = %L', :'vip'), 'a non-member does not see a private group');
select throws_like(format('insert into messages (group_id, sender_id, body) values (%L, %L, %L)', :'vip', :'ana', 'hola'),
  '%row-level security%', 'nor writes into it');
select throws_like(format('insert into group_members (group_id, user_id, member_role) values (%L, %L, %L)', :'vip', :'ana', 'member'),
  '%row-level security%', 'nor adds themselves');
insert into messages (group_id, sender_id, body) values (:'salsa', :'ana', 'Hola salsa') returning id as msg \gset
select throws_like(format('insert into messages (group_id, sender_id, body) values (%L, %L, %L)', :'salsa', :'beto', 'suplantado'),
  '%row-level security%', 'nobody writes as someone else');
reset role;

-- Vetoes: a global moderator who is a plain member of the group cannot; admins can.
select tests.act_as(:'modg');
select throws_like(format('select moderate_message(%L, %L)', :'msg', 'spam'), '%Solo propietarios y moderadores%',
  'a global moderator who is a plain member cannot veto');
reset role;
select tests.act_as(:'admin');
select throws_like(format('select moderate_message(%L, %L)', :'msg', '   '), '%motivo es obligatorio%',
  'a veto needs a reason');
select moderate_message(:'msg', 'Contenido no permitido');
reset role;
select tests.act_as(:'beto');
select is_empty(format('select * from messages where id = %L', :'msg'), 'a vetoed message is hidden for everyone');
reset role;
select results_eq($$select actor_name, actor_role, action from admin_audit_log$$,
  $$values ('Admin Uno', 'admin', 'moderate_message')$$, 'the veto is in the audit trail');

-- Direct conversations: one per pair, private to the pair.
select tests.act_as(:'ana');
select open_direct_conversation(:'beto') as conv \gset
insert into direct_messages (conversation_id, sender_id, body) values (:'conv', :'ana', 'hola Beto');
reset role;
select tests.act_as(:'beto');
select is(open_direct_conversation(:'ana'), :'conv', 'both sides open the same conversation');
reset role;
select tests.act_as(:'admin');
select is_empty(format('select * from direct_messages where conversation_id = %L', :'conv'),
  'a third member, even an admin, cannot read it');
select throws_like(format('select open_direct_conversation(%L)', :'admin'), '%otro DJ%',
  'a conversation with oneself is refused');
reset role;

select * from finish();
rollback;
