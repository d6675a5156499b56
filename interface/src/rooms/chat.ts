// Rows of the rooms and direct conversations, the rights table of the rooms screen, and the
// pending message shown until the cloud has stored it.
import type { Dispatch, SetStateAction } from "react";
import { toUserMessage } from "../foundation/errors";
import { formatDateTime } from "../foundation/format";
import type { Profile } from "../foundation/profile";

export type Group = {
  id: string;
  name: string;
  description: string | null;
  visibility: "public" | "private";
  archived_at: string | null;
  created_at: string;
};

export type GroupMember = {
  group_id: string;
  user_id: string;
  member_role: "owner" | "moderator" | "member";
  removed_at: string | null;
  profiles: Profile | null;
};

export type RoomMessage = {
  id: string;
  group_id: string;
  sender_id: string;
  body: string;
  created_at: string;
  removed_at: string | null;
  profiles: Profile | null;
};

export type DirectMessage = {
  id: string;
  conversation_id: string;
  sender_id: string;
  body: string;
  created_at: string;
  read_at: string | null;
  removed_at: string | null;
};

export const GROUP_LIST_POLL_MS = 10_000;
export const GROUP_POLL_MS = 5_000;
export const CONVERSATION_POLL_MS = 30_000;
// A room's history is read a page at a time, newest first; older pages only on request.
export const ROOM_PAGE = 100;

export function canCreatePrivateGroup(profileRole: string | null | undefined): boolean {
  return profileRole === "owner" || profileRole === "admin" || profileRole === "moderator";
}

// Vetoing messages and adding members to a private group.
export function canManageGroup(profileRole: string | null | undefined, groupRole: string | null | undefined): boolean {
  return groupRole === "owner" || groupRole === "moderator" || profileRole === "owner" || profileRole === "admin";
}

export function pendingFields(senderId: string, body: string) {
  return { id: `local-${crypto.randomUUID()}`, sender_id: senderId, body, created_at: new Date().toISOString() };
}

export function isPending(message: { id: string }): boolean {
  return message.id.startsWith("local-");
}

export function messageTime(iso: string): string {
  return formatDateTime(iso);
}

// The service's own message for the failures the screens show unchanged.
export function serviceMessage(error: unknown): string {
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === "string" && message ? message : toUserMessage(error);
}

// Shows `pending` at once and inserts the message; a refusal takes the pending line away again
// (while `current()` says the list still belongs to it). Answers the failure, or null.
export async function insertWithPending<M extends { id: string }>(
  pending: M,
  setMessages: Dispatch<SetStateAction<M[]>>,
  insert: () => PromiseLike<{ error: unknown }>,
  current: () => boolean = () => true,
): Promise<unknown> {
  setMessages((list) => [...list, pending]);
  let failure: unknown = null;
  try {
    ({ error: failure } = await insert());
  } catch (error) {
    failure = error ?? "error";
  }
  if (failure && current()) setMessages((list) => list.filter((m) => m.id !== pending.id));
  return failure;
}
