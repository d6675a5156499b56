// Small UI pieces every screen shares.
import type { Profile } from "./profile";

export function roleLabel(role: string | null | undefined): string {
  switch (role) {
    case "owner":
      return "Administrador protegido";
    case "admin":
      return "Administrador";
    case "moderator":
      return "Moderador";
    default:
      return "DJ";
  }
}

export function initials(name: string | null | undefined): string {
  const words = (name?.trim() || "DJ").split(/\s+/);
  return words
    .slice(0, 2)
    .map((word) => Array.from(word)[0] ?? "")
    .join("")
    .toUpperCase();
}

type AvatarProfile = Pick<Profile, "artist_name" | "photo_url"> | null | undefined;

export function Avatar({ profile, large = false }: { profile: AvatarProfile; large?: boolean }) {
  const className = large ? "avatar dj-photo large" : "avatar dj-photo";
  if (profile?.photo_url) {
    return (
      <span className={className}>
        <img src={profile.photo_url} alt={profile.artist_name || "DJ"} />
      </span>
    );
  }
  return (
    <span className={className} aria-hidden="true">
      {initials(profile?.artist_name)}
    </span>
  );
}

export function RoleBadge({ role }: { role: string | null | undefined }) {
  const staff = role === "owner" || role === "admin";
  const label = staff ? "Insignia amarilla" : "Insignia azul";
  return (
    <span className={`public-role-badge ${staff ? "admin" : "member"}`} role="img" aria-label={label} title={label}>
      {staff ? "◆" : "✓"}
    </span>
  );
}

export function EmptyPanel({ title, body }: { title: string; body: string }) {
  return (
    <section className="panel real-empty">
      <span className="empty-mark" aria-hidden="true">
        ◇
      </span>
      <h2>{title}</h2>
      <p>{body}</p>
    </section>
  );
}
