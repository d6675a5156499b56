// The signed-in member's workspace: sidebar, top bar, the current tab's screen and the rail.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { Session } from "@supabase/supabase-js";
import { cloud } from "../cloud";
import type { Profile } from "../profile";
import { useTheme } from "../theme";
import { Avatar, RoleBadge, roleLabel } from "../ui";
import { DashboardRail } from "./DashboardRail";
import { shellFocusClass, tabsFor, type TabLabel } from "./navigation";
import { PlayerDock } from "../../player/PlayerDock";
import { useTrackActions } from "../../player/useTrackActions";
import { renderScreen, type ScreenContext, type SearchRequest } from "./screens";
import { TopBar } from "./TopBar";
import { useShellWorkers } from "./useShellWorkers";
import { useCompletedBadge } from "../../transfers/hooks";
import { pendingText, usePendingRequests } from "../../admin/usePendingRequests";
import { isStaff } from "../profile";

export type AppShellProps = { session: Session; profile: Profile; refreshProfile: () => Promise<void> };

export function AppShell({ profile, refreshProfile }: AppShellProps) {
  const [tab, setTab] = useState<TabLabel>("Search");
  const [theme, toggleTheme] = useTheme();
  const [browserDj, setBrowserDj] = useState<Profile | null>(null);
  const [searchRequest, setSearchRequest] = useState<SearchRequest | null>(null);
  const [leaving, setLeaving] = useState(false);
  const { profiles, onlineIds, backgroundStatus } = useShellWorkers(profile);
  useCompletedBadge(profile.id, tab === "Transfers");
  const pending = usePendingRequests(isStaff(profile.role));
  const workspace = useRef<HTMLElement>(null);

  useLayoutEffect(() => {
    if (workspace.current) workspace.current.scrollTop = 0;
  }, [tab]);

  const onOpenDj = useCallback((dj: Profile) => {
    setBrowserDj(dj);
    setTab("Browser for files");
  }, []);
  const onSearchTrack = useCallback((text: string) => {
    const query = text.trim();
    if (!query) return;
    setSearchRequest({ id: crypto.randomUUID(), query });
    setTab("Search");
  }, []);
  const onSearchRequestApplied = useCallback((id: string) => {
    setSearchRequest((held) => (held?.id === id ? null : held));
  }, []);
  const { onPlay, onDownload, selection, externalError, externalNotice } = useTrackActions(profile.id, useCallback(() => setTab("Transfers"), []));

  const context: ScreenContext = {
    profile,
    userId: profile.id,
    profiles,
    onlineIds,
    initialDj: browserDj,
    searchRequest,
    onOpenDj,
    onSearchTrack,
    onSearchMention: onSearchTrack,
    onSearchRequestApplied,
    onPlay,
    onDownload,
    onSaved: refreshProfile,
  };

  function choose(next: TabLabel) {
    if (next === "Browser for files") setBrowserDj(null);
    setTab(next);
  }

  function signOut() {
    setLeaving(true);
    void cloud()
      .auth.signOut()
      .finally(() => setLeaving(false));
  }

  // A member whose role is lowered loses the Admin tab while looking at it.
  const tabs = tabsFor(profile.role);
  const shown = tabs.some((t) => t.label === tab) ? tab : "Search";
  useEffect(() => {
    if (shown !== tab) setTab(shown);
  }, [shown, tab]);
  const focus = shellFocusClass(shown);
  return (
    <div className={`app-shell ${focus}`.trim()}>
      <aside className="sidebar">
        <div className="brand">
          DJ <span className="brand-accent">TARSELS</span>
        </div>
        <div className="verified-card">
          <Avatar profile={profile} />
          <div>
            <strong>{profile.artist_name}</strong>
            <span className="verified-role">
              <RoleBadge role={profile.role} /> {roleLabel(profile.role)}
            </span>
          </div>
        </div>
        <nav className="main-nav" aria-label="Secciones">
          {tabs.map(({ label, icon }) => (
            <button
              key={label}
              type="button"
              className={label === shown ? "nav-item active" : "nav-item"}
              aria-current={label === shown ? "page" : undefined}
              // The count is the button's description, so the tab keeps its name.
              title={label === "Admin" && pending > 0 ? pendingText(pending) : undefined}
              onClick={() => choose(label)}
            >
              <span className="nav-icon" aria-hidden="true">
                {icon}
              </span>
              {label}
              {label === "Admin" && pending > 0 ? (
                <span className="nav-count" aria-hidden="true">
                  {pending}
                </span>
              ) : null}
            </button>
          ))}
        </nav>
        <div className="sidebar-user">
          <Avatar profile={profile} />
          <div className="sidebar-user-text">
            <strong>{profile.artist_name}</strong>
            <small>{profile.email}</small>
          </div>
          <button type="button" className="secondary-button small" disabled={leaving} onClick={signOut}>
            Salir
          </button>
        </div>
      </aside>
      <main className="workspace" ref={workspace}>
        <TopBar title={shown} theme={theme} onToggleTheme={toggleTheme} status={backgroundStatus} />
        <div className="screen">{renderScreen(shown, context)}</div>
      </main>
      <DashboardRail profile={profile} profiles={profiles} onlineIds={onlineIds} />
      <div className="dock-slot">
        <PlayerDock selection={selection} externalError={externalError} externalNotice={externalNotice} />
      </div>
    </div>
  );
}
