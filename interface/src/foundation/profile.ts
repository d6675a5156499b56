// The member's profile row and the rule that lets a member in.
export type Profile = {
  id: string;
  status: string;
  role: string;
  subscription_expires_at: string | null;
  artist_name: string | null;
  email: string | null;
  photo_url: string | null;
  bio?: string | null;
  city?: string | null;
  country?: string | null;
  professional_link?: string | null;
  updated_at?: string | null;
};

// Active, with an access period that has not run out.
export function passesEntryRule(profile: Profile | null | undefined, now = Date.now()): boolean {
  if (!profile || profile.status !== "active" || !profile.subscription_expires_at) return false;
  const end = Date.parse(profile.subscription_expires_at);
  return Number.isFinite(end) && end > now;
}

// What members read of each other; e-mail, access period and reviewer are the member's own
// (read through `get_my_profile`) and staff's.
export const PUBLIC_PROFILE_COLUMNS = "id, artist_name, role, status, photo_url, bio, city, country, professional_link, updated_at";

export function isStaff(role: string | null | undefined): boolean {
  return role === "owner" || role === "admin";
}
