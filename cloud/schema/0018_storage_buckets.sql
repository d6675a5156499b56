-- Storage buckets and their access rules, in the form a hosted project takes them (its storage
-- schema provides storage.buckets, storage.objects and storage.foldername). The gateway reads
-- the buckets from this table and decides members' access with these policies.
--
--   profile-photos  private, 5 MiB, JPEG/PNG/WebP; a member reads and writes only the objects
--                   under a first folder named after their own id, and writes only while the
--                   entry rule lets them in
--   app-releases    public, 1 GiB; anyone reads, only the service role writes

insert into storage.buckets (id, name, public, file_size_limit, allowed_mime_types)
values ('profile-photos', 'profile-photos', false, 5 * 1024 * 1024,
        array['image/jpeg', 'image/png', 'image/webp']),
       ('app-releases', 'app-releases', true, 1024 * 1024 * 1024, null)
on conflict (id) do update
  set name = excluded.name, public = excluded.public, file_size_limit = excluded.file_size_limit,
      allowed_mime_types = excluded.allowed_mime_types;

create policy profile_photos_read_own on storage.objects for select to authenticated
  using (bucket_id = 'profile-photos' and (storage.foldername(name))[1] = auth.uid()::text);

create policy profile_photos_insert_own on storage.objects for insert to authenticated
  with check (bucket_id = 'profile-photos' and (storage.foldername(name))[1] = auth.uid()::text
              and djt_private.caller_is_active());

create policy profile_photos_update_own on storage.objects for update to authenticated
  using (bucket_id = 'profile-photos' and (storage.foldername(name))[1] = auth.uid()::text)
  with check (bucket_id = 'profile-photos' and (storage.foldername(name))[1] = auth.uid()::text
              and djt_private.caller_is_active());

create policy profile_photos_delete_own on storage.objects for delete to authenticated
  using (bucket_id = 'profile-photos' and (storage.foldername(name))[1] = auth.uid()::text);

create policy app_releases_read on storage.objects for select to anon, authenticated
  using (bucket_id = 'app-releases');
