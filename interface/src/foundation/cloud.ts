// The one client of the community's cloud. Where the cloud is comes from the core before the
// first render (`get_cloud_settings`), so the page, the core's presence service and the
// window's content policy always name the same cloud; the build settings serve when the core
// has no answer (unit tests, a core without the command).
import { createClient, type RealtimeChannel, type Session, type SupabaseClient } from "@supabase/supabase-js";
import { invoke } from "./bridge";

export type CloudSettings = { supabaseUrl: string; publishableKey: string };

export const buildCloudSettings: CloudSettings = {
  supabaseUrl: import.meta.env.VITE_DJT_CLOUD_URL || "http://127.0.0.1:54321",
  publishableKey: import.meta.env.VITE_DJT_PUBLISHABLE_KEY || "sb_publishable_djtarsels_local_development_key",
};

let settings: CloudSettings = buildCloudSettings;
let client: SupabaseClient | null = null;

function validSettings(value: unknown): value is CloudSettings {
  const v = value as Partial<CloudSettings> | null;
  return (
    typeof v?.supabaseUrl === "string" &&
    /^https?:\/\//.test(v.supabaseUrl) &&
    typeof v.publishableKey === "string" &&
    v.publishableKey.length > 0
  );
}

// Asks the core where the cloud is; gives up after `timeoutMs` and keeps the build settings.
export async function loadCloudSettings(timeoutMs = 4000): Promise<CloudSettings> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), timeoutMs)));
  try {
    const answer = await Promise.race([invoke<unknown>("get_cloud_settings").catch(() => null), late]);
    if (validSettings(answer)) settings = { supabaseUrl: answer.supabaseUrl, publishableKey: answer.publishableKey };
  } finally {
    clearTimeout(timer);
  }
  client = null;
  return settings;
}

export function cloudSettings(): CloudSettings {
  return settings;
}

export function cloud(): SupabaseClient {
  if (!client) {
    client = createClient(settings.supabaseUrl, settings.publishableKey, {
      auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: false },
    });
  }
  return client;
}

let renamed = 0;

// A new live channel. The realtime client hands back any channel it still holds under the
// same name (in use elsewhere, or not yet removed), and subscribing that one again delivers
// nothing new: a name still in use gets a fresh suffix instead.
export function openChannel(name: string, client: SupabaseClient = cloud()): RealtimeChannel {
  const inUse = (topic: string) => client.getChannels().some((channel) => channel.topic === `realtime:${topic}`);
  let topic = name;
  while (inUse(topic)) topic = `${name}~${++renamed}`;
  return client.channel(topic);
}

// For tests: a client of their own making, and the settings of the cloud it talks to when
// the page must compare addresses with it.
export function useCloudClient(next: SupabaseClient | null, nextSettings?: CloudSettings): void {
  client = next;
  if (nextSettings) settings = nextSettings;
}

// Makes tokens the core renewed the page's session; the auth state change that follows
// moves every open connection to them.
export async function adoptSession(accessToken: string, refreshToken: string): Promise<Session | null> {
  const { data, error } = await cloud().auth.setSession({ access_token: accessToken, refresh_token: refreshToken });
  if (error) throw error;
  return data.session;
}
