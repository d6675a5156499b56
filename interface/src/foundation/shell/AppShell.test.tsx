import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { Session } from "@supabase/supabase-js";
import { fakeBridge, fakeCloud } from "../../testing/fakes";
import { useTransport } from "../bridge";
import type { Profile } from "../profile";
import { AppShell } from "./AppShell";

// The library sync runner has its own tests; here it would race the rail's line.
vi.mock("../../library/hooks", () => ({ useLibrarySyncRunner: () => undefined }));

const me = (role: string): Profile => ({
  id: "u1", status: "active", role, subscription_expires_at: "2999-01-01T00:00:00Z",
  artist_name: "DJ Luna", email: "luna@example.test", photo_url: null, updated_at: "2026-01-01T00:00:00Z",
});

function mount(role: string, status: object = { connected: false, lastError: null, autostartEnabled: true }, pending = 0) {
  fakeBridge({ get_background_service_status: status });
  fakeCloud((table, calls) => {
    if (table === "profiles" && calls.some((c) => c[0] === "eq" && c[2] === "pending")) return { data: null, error: null, count: pending };
    if (table === "profiles") return { data: [me(role), { ...me("dj"), id: "u2", artist_name: "DJ Sol" }], error: null };
    if (table === "dj_presence") return { data: [{ user_id: "u2" }], error: null };
    if (table === "rpc:get_available_track_count") return { data: 42, error: null };
    return { data: null, error: null, count: 3 };
  });
  return render(<AppShell session={{} as Session} profile={me(role)} refreshProfile={async () => undefined} />);
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, "warn").mockImplementation(() => undefined); // the presence cycle has no session here
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  useTransport(null);
});

describe("app shell", () => {
  it.each([
    ["owner", true],
    ["admin", true],
    ["moderator", false],
    ["dj", false],
  ])("a member whose role is %s sees the Admin tab: %s", (role, shown) => {
    mount(role);
    const nav = within(screen.getByRole("navigation", { name: "Secciones" }));
    const labels = nav.getAllByRole("button").map((b) => b.textContent);
    const expected = ["⌕Search", "▥Charts", "▣Browser for files", "⇅Transfers", "◉Rooms", "✉Messages", "♙Profile"];
    expect(labels).toEqual(shown ? [...expected, "◆Admin"] : expected);
  });

  it("counts pending sign-ups on the owner's Admin tab, keeping the tab's name", async () => {
    mount("owner", undefined, 2);
    const admin = screen.getByRole("button", { name: "Admin" });
    await waitFor(() => expect(admin.querySelector(".nav-count")?.textContent).toBe("2"));
    expect(admin.title).toBe("2 solicitudes pendientes");
  });

  it("a member whose role is lowered while on the Admin tab is taken to Search", async () => {
    const { rerender } = mount("admin");
    await userEvent.setup().click(screen.getByRole("button", { name: "Admin" }));
    expect(screen.getByText("PANEL ADMIN")).toBeTruthy();
    rerender(<AppShell session={{} as Session} profile={me("dj")} refreshProfile={async () => undefined} />);
    expect(screen.queryByRole("button", { name: "Admin" })).toBeNull();
    expect(screen.getByRole("button", { name: "Search" }).getAttribute("aria-current")).toBe("page");
    expect(screen.queryByText("PANEL ADMIN")).toBeNull();
  });

  it("starts light, stores the theme and flips it with the toggle", async () => {
    mount("dj");
    expect(localStorage.getItem("djt-theme")).toBe("light");
    expect(document.documentElement.dataset.theme).toBe("light");
    const toggle = screen.getByRole("button", { name: "Activar modo oscuro" });
    expect(toggle.title).toBe("Modo oscuro");
    expect(toggle.textContent).toBe("☾Oscuro");
    await userEvent.setup().click(toggle);
    expect(localStorage.getItem("djt-theme")).toBe("dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(screen.getByRole("button", { name: "Activar modo claro" }).textContent).toBe("☀Claro");
  });

  it("fills the rail from the directory, the online set and the counters", async () => {
    const { container } = mount("dj");
    expect(await screen.findByText("1 en línea")).toBeTruthy();
    expect(container.querySelector(".online-user")?.textContent).toMatch(/DJ Sol.*En línea · P2P disponible/);
    expect(container.querySelector(".offline-user")?.textContent).toMatch(/DJ Luna.*Desconectado · descargas en espera/);
    expect(container.querySelector(".rail-counters")?.textContent).toBe("Tracks42Rooms3Transfers3");
    expect(screen.queryByText("Invita a otro DJ para activar mensajes y transferencias.")).toBeNull();
  });

  it("follows this member's library events in the safety lines", () => {
    const { container } = mount("dj");
    const line = () => container.querySelector(".library-status-line")?.textContent;
    expect(line()).toBe("Iniciando…");
    const send = (type: string, detail: object) => act(() => void window.dispatchEvent(new CustomEvent(type, { detail })));
    send("djt-library-index-progress", { userId: "u1", processed: 10, total: 40 });
    expect(line()).toBe("Indexando 10/40");
    send("djt-library-index-progress", { userId: "someone-else", processed: 11, total: 40 });
    expect(line()).toBe("Indexando 10/40");
    send("djt-library-file-synced", { userId: "u1", processed: 12, total: null });
    expect(line()).toBe("Indexando 12 archivos");
    send("djt-library-index-progress", { userId: "u1", incremental: true, processed: 3 });
    expect(line()).toBe("Revisando cambios; índice conservado");
    send("djt-library-sync-status", { userId: "u1", phase: "syncing" });
    expect(line()).toBe("Sincronizando…");
    send("djt-library-sync-status", { userId: "u1", phase: "error", message: "x" });
    expect(line()).toBe("Revisar sincronización");
    send("djt-library-sync-status", { userId: "u1", phase: "ready" });
    expect(line()).toBe("Carpetas al día");
  });

  it.each([
    [{ connected: true, lastError: null }, "● Conectado · compartiendo en segundo plano", "connection-live", null],
    [{ connected: false, lastError: "sin red" }, "● Reconectando automáticamente…", "connection-reconnecting", "sin red"],
  ])("shows the background connection %j", async (status, text, className, tooltip) => {
    mount("dj", { ...status, autostartEnabled: true });
    await waitFor(() => expect(screen.getByText(text).getAttribute("title")).toBe(tooltip));
    expect(screen.getByText(text).className).toContain(className);
  });
});
