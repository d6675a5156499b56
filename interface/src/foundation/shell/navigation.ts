// The shell's tabs in navigation order. Labels are the names the screens are known by.
import { isStaff } from "../profile";

export type TabLabel =
  | "Search"
  | "Charts"
  | "Browser for files"
  | "Transfers"
  | "Rooms"
  | "Messages"
  | "Profile"
  | "Admin";

export type Tab = { label: TabLabel; icon: string };

const memberTabs: Tab[] = [
  { label: "Search", icon: "⌕" },
  { label: "Charts", icon: "▥" },
  { label: "Browser for files", icon: "▣" },
  { label: "Transfers", icon: "⇅" },
  { label: "Rooms", icon: "◉" },
  { label: "Messages", icon: "✉" },
  { label: "Profile", icon: "♙" },
];

// "Admin" exists only for the community's owner and administrators.
export function tabsFor(role: string | null | undefined): Tab[] {
  return isStaff(role) ? [...memberTabs, { label: "Admin", icon: "◆" }] : memberTabs;
}

// On these tabs the rail steps aside and the screen gets the width.
export function shellFocusClass(tab: TabLabel): string {
  if (tab === "Search") return "discover-focus search-focus";
  if (tab === "Charts") return "charts-focus";
  return "";
}
