// Where each tab's screen plugs in. A screen that has not arrived yet shows its EmptyPanel;
// a feature replaces its entry with its screen, which receives the properties listed here.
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
import { EmptyPanel } from "../ui";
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
  onPlay: (track: TrackRef) => void;
  onDownload: (track: TrackRef) => void;
  onSaved: () => Promise<void>;
};

const pending: Record<TabLabel, [string, string]> = {
  Search: ["Buscar en la comunidad", "La búsqueda en el catálogo de la comunidad aparecerá aquí."],
  Charts: ["Charts", "Los charts por género aparecerán aquí."],
  "Browser for files": ["Carpetas compartidas", "Aquí podrás recorrer las carpetas que comparten otros DJs."],
  Transfers: ["Transferencias", "Tus descargas y envíos entre DJs aparecerán aquí."],
  Rooms: ["Salas", "Las salas de la comunidad aparecerán aquí."],
  Messages: ["Mensajes", "Tus conversaciones directas aparecerán aquí."],
  Profile: ["Tu perfil", "Aquí podrás editar tu perfil público y autorizar tus carpetas."],
  Admin: ["Administración", "El panel de administración de la comunidad aparecerá aquí."],
};

export function renderScreen(tab: TabLabel, context: ScreenContext): ReactNode {
  if (tab === "Profile") return <ProfileScreen profile={context.profile} onSaved={context.onSaved} />;
  if (tab === "Transfers")
    return <TransfersScreen userId={context.userId} profiles={context.profiles} onPlay={context.onPlay} />;
  if (tab === "Charts") return <ChartsScreen onSearchTrack={context.onSearchTrack} />;
  if (tab === "Rooms") return <RoomsScreen profile={context.profile} profiles={context.profiles} onSearchMention={context.onSearchMention} />;
  if (tab === "Messages") return <MessagesScreen profile={context.profile} profiles={context.profiles} onSearchMention={context.onSearchMention} />;
  if (tab === "Admin") return <AdminScreen profile={context.profile} />;
  if (tab === "Search") return <SearchScreen {...context} currentUserId={context.userId} />;
  if (tab === "Browser for files") return <BrowserScreen {...context} />;
  const [title, body] = pending[tab];
  return <EmptyPanel title={title} body={body} />;
}
