-- Helpers for the pgTAP suites, loaded once into the throw-away test database.
create extension if not exists pgtap with schema extensions;
create schema if not exists tap;
grant usage on schema tap to anon, authenticated;
