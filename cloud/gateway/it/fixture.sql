-- The query shapes the community's schema cannot show: members delete no rows directly, and
-- no JSON column is theirs to read.
create table if not exists public.it_notes (
  id bigserial primary key,
  owner_id uuid not null default auth.uid() references public.profiles (id) on delete cascade,
  body text not null,
  meta jsonb
);
alter table public.it_notes enable row level security;
drop policy if exists it_notes_own on public.it_notes;
create policy it_notes_own on public.it_notes for all to authenticated
  using (owner_id = auth.uid()) with check (owner_id = auth.uid());
grant select, insert, delete on public.it_notes to authenticated;
grant usage on sequence public.it_notes_id_seq to authenticated;
