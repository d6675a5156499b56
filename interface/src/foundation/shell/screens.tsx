// Where each tab's screen plugs in; each receives the properties listed here.
import type { ReactNode } from "react";
import { AdminScreen } from "../../admin/AdminScreen";
import { ChartsScreen } from "../../charts/ChartsScreen";
import { BrowserScreen } from "../../discovery/BrowserScreen";
import { SearchScreen } from "../../discovery/SearchScreen";
import { ProfileScreen } from "../../profile/ProfileScreen";
import { TransfersScreen } from "../../transfers/TransfersScreen";
import { MessagesScreen } from "../../rooms/MessagesScreen";
import { RoomsScreen } from "../../rooms/RoomsScreen";
import type { Profile } from "../profile";
import type { TabLabel } from "./navigation";

// A track as the track actions see it (the catalogue row or a shared-file entry).
export type TrackRef = Record<string, unknown>;
export type SearchRequest = { id: string; query: string };

export type ScreenContext = {
  profile: Profile;
  userId: string;
  profiles: Profile[];
  onlineIds: Set<string>;
  initialDj: Profile | null;
  searchRequest: SearchRequest | null;
  onOpenDj: (profile: Profile) => void;
  onSearchTrack: (text: string) => void;
  onSearchMention: (text: string) => void;
  onSearchRequestApplied: (id: string) => void;
  onPlay: (track: TrackRef) => void;
  onDownload: (track: TrackRef) => void;
  onSaved: () => Promise<void>;
};

export function renderScreen(tab: TabLabel, context: ScreenContext): ReactNode {
  if (tab === "Profile") return <ProfileScreen profile={context.profile} onSaved={context.onSaved} />;
  if (tab === "Charts") return <ChartsScreen onSearchTrack={context.onSearchTrack} />;
  if (tab === "Rooms") return <RoomsScreen profile={context.profile} profiles={context.profiles} onSearchMention={context.onSearchMention} />;
  if (tab === "Messages") return <MessagesScreen profile={context.profile} profiles={context.profiles} onSearchMention={context.onSearchMention} />;
  if (tab === "Admin") return <AdminScreen profile={context.profile} />;
  if (tab === "Search") return <SearchScreen {...context} currentUserId={context.userId} />;
  if (tab === "Browser for files") return <BrowserScreen {...context} />;
  return <TransfersScreen userId={context.userId} profiles={context.profiles} onPlay={context.onPlay} />;
}
