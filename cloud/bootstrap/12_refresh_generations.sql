-- A session has one live refresh token. Its text is derived from `nonce` with the gateway's
-- secret (never stored), so a client that comes back with the token just before it can be
-- handed the live one again instead of a new branch of the family.
alter table auth.refresh_tokens add column if not exists nonce text;
create index if not exists refresh_tokens_live_idx on auth.refresh_tokens (session_id, id desc) where not revoked;
