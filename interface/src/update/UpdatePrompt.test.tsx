import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { fakeBridge, fakeCloud } from "../testing/fakes";
import { useTransport } from "../foundation/bridge";
import { UpdatePrompt } from "./UpdatePrompt";

afterEach(() => {
  cleanup();
  useTransport(null);
});

const release = (version: string, extra: object = {}) => ({
  version, platform: "linux-x86_64", download_url: "http://127.0.0.1:1/storage/v1/object/public/app-releases/a.tar.zst",
  sha256: "ab".repeat(32), notes: "Mejoras\nCorrecciones", mandatory: false, ...extra,
});

function start(installed: string, rows: unknown, install: unknown = null) {
  const sent = fakeBridge({ "plugin:app|version": installed, get_runtime_platform: "linux-x86_64", install_app_update: install });
  const cloud = fakeCloud((name) => (name === "rpc:get_latest_app_release" ? { data: rows, error: null } : { data: null, error: null }));
  render(<UpdatePrompt />);
  return { sent, cloud };
}

const dialog = () => screen.queryByRole("dialog", { name: "Actualización de DJ Tarsels disponible" });

describe("update prompt", () => {
  it.each([
    ["the same version", "0.2.33", [release("0.2.33")]],
    ["1.0 against 1.0.0", "1.0.0", [release("1.0")]],
    ["an empty list", "0.2.33", []],
    ["an older release", "0.2.33", [release("0.2.9")]],
  ])("offers nothing for %s", async (_why, installed, rows) => {
    const { cloud } = start(installed, rows);
    await waitFor(() => expect(cloud.calls.length).toBeGreaterThan(0));
    await new Promise((r) => setTimeout(r, 20));
    expect(dialog()).toBeNull();
  });

  it("offers 0.10.0 over 0.9.9 with the platform asked for, and 'Ahora no' dismisses it", async () => {
    const { cloud } = start("0.9.9", [release("0.10.0"), release("9.9.9")]);
    expect(await screen.findByRole("heading", { name: "DJ Tarsels 0.10.0" })).toBeTruthy();
    expect(cloud.calls[0]).toEqual(["rpc:get_latest_app_release", "args", { target_platform: "linux-x86_64" }]);
    expect(dialog()!.textContent).toContain(
      "Versión instalada: 0.9.9. La aplicación descargará el paquete verificado, lo instalará y volverá a abrirse.",
    );
    expect(dialog()!.querySelector(".update-notes")!.textContent).toBe("Mejoras\nCorrecciones");
    await userEvent.setup().click(screen.getByRole("button", { name: "Ahora no" }));
    expect(dialog()).toBeNull();
  });

  it("installs through the core, and a mandatory release keeps the prompt after a failure", async () => {
    const { sent } = start("0.2.33", [release("0.3.0", { mandatory: true })], new Error("La actualización no superó la verificación de integridad."));
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Actualizar ahora" }));
    expect(screen.queryByRole("button", { name: "Ahora no" })).toBeNull();
    expect(await screen.findByText("La actualización no superó la verificación de integridad.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Actualizar ahora" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Ahora no" })).toBeNull();
    expect(sent.find((m) => m.cmd === "install_app_update")!.args).toEqual({
      release: { platform: "linux-x86_64", version: "0.3.0", downloadUrl: release("0.3.0").download_url, sha256: "ab".repeat(32) },
    });
  });

  it("disables the button and hides 'Ahora no' while installing", async () => {
    start("0.2.33", [release("0.3.0")], () => new Promise(() => undefined));
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Actualizar ahora" }));
    const busy = screen.getByRole("button", { name: "Descargando e instalando…" }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "Ahora no" })).toBeNull();
  });
});
