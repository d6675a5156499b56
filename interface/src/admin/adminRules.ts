// The administration panel's rows and the rules of what a viewer may do to whom.
import { formatDate, formatDateTime, isPermanent } from "../foundation/format";
import type { Profile } from "../foundation/profile";

export type AdminMember = Pick<Profile, "id" | "artist_name" | "photo_url" | "role" | "status" | "email" | "subscription_expires_at"> & {
  professional_link: string | null;
};
export type AdminFolder = {
  folder_id: string;
  folder_name: string;
  artist_name: string;
  file_count: number;
  browser_visible: boolean;
  enabled: boolean;
};
export type AdminGroup = {
  group_id: string;
  group_name: string;
  visibility: string;
  creator_name: string;
  member_count: number;
  message_count: number;
};
export type AdminActivity = { activity_id: string; actor_name: string; actor_role: string; summary: string; created_at: string };
export type RefreshRequest = {
  request_id: string;
  artist_name: string;
  status: string;
  changed_files: number | null;
  failure_message: string | null;
  created_at: string;
};

export function accessPeriodText(expiresAt: string | null | undefined): string {
  const day = formatDate(expiresAt);
  if (!day) return "Sin suscripción";
  if (isPermanent(expiresAt)) return "Permanente";
  return `Hasta ${day}`;
}

// Nobody acts on the protected owner's row or on their own.
export function mayActOn(viewer: Pick<Profile, "id">, member: Pick<AdminMember, "id" | "role">): boolean {
  return member.role !== "owner" && member.id !== viewer.id;
}

// The word for a role in the role-change question.
export function roleWord(role: string | null | undefined): string {
  if (role === "admin") return "Admin";
  if (role === "moderator") return "Moderador";
  return "DJ";
}

export function roleBadgeClass(role: string | null | undefined): string {
  if (role === "moderator") return "moderator-badge";
  if (role === "owner" || role === "admin") return "admin-badge";
  return "dj-panel-badge";
}

export function refreshStatusText(request: RefreshRequest): string {
  if (request.status === "pending") return "En espera del DJ";
  if (request.status === "running") return "Revisando cambios";
  if (request.status === "completed") return `${request.changed_files ?? 0} cambios publicados`;
  return request.failure_message || "Error";
}

export function dateTime(iso: string | null | undefined): string {
  return formatDateTime(iso);
}
