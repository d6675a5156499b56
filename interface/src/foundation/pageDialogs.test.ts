import { afterEach, describe, expect, it } from "vitest";
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { pagePickPaths, type FolderListing } from "./pageDialogs";

// A small machine: the home folder with two sub-folders, one of them with its own.
const tree: Record<string, string[]> = { "/": ["home"], "/home": ["dj"], "/home/dj": ["Música", "Sets"], "/home/dj/Música": ["Salsa"], "/home/dj/Música/Salsa": [], "/home/dj/Sets": [] };
const asked: string[] = [];
async function list(path: string): Promise<FolderListing> {
  asked.push(path);
  const folder = path || "/home/dj";
  if (!(folder in tree)) throw new Error("plugin:dialog|list_folders: no such folder");
  const parent = folder === "/" ? null : folder.slice(0, folder.lastIndexOf("/")) || "/";
  return { path: folder, parent, home: "/home/dj", folders: tree[folder].map((name) => ({ name, path: `${folder === "/" ? "" : folder}/${name}` })) };
}

afterEach(() => {
  asked.length = 0;
  document.body.replaceChildren();
});

const here = () => screen.getByTestId("carpeta-actual").textContent?.replace(/\u200E/g, "");

describe("the page's folder chooser", () => {
  it("opens at home, goes into a folder and up again, and chooses the folder shown", async () => {
    const user = userEvent.setup();
    const chosen = pagePickPaths({ directory: true, title: "Carpeta de descargas" }, list);
    const dialog = await screen.findByRole("dialog", { name: "Carpeta de descargas" });
    expect(here()).toBe("/home/dj");
    await user.click(within(dialog).getByRole("button", { name: "▸ Música" }));
    await waitFor(() => expect(here()).toBe("/home/dj/Música"));
    await user.click(within(dialog).getByRole("button", { name: "▸ Salsa" }));
    await waitFor(() => expect(within(dialog).getByText("Esta carpeta no tiene subcarpetas.")).toBeTruthy());
    await user.click(within(dialog).getByRole("button", { name: "↑ Subir" }));
    await waitFor(() => expect(here()).toBe("/home/dj/Música"));
    await user.click(within(dialog).getByRole("button", { name: "Aceptar" }));
    expect(await chosen).toEqual(["/home/dj/Música"]);
  });

  it("refuses a typed folder that does not exist and keeps the dialog open; nothing is chosen on Cancel", async () => {
    const user = userEvent.setup();
    const chosen = pagePickPaths({ directory: true }, list);
    const dialog = await screen.findByRole("dialog");
    await user.type(within(dialog).getByLabelText("Ruta de la carpeta"), "/home/dj/Nueva");
    await user.click(within(dialog).getByRole("button", { name: "Aceptar" }));
    expect(await within(dialog).findByText("Esa carpeta no existe o no se puede abrir. Elige una carpeta existente.")).toBeTruthy();
    expect(dialog.isConnected).toBe(true);
    await user.click(within(dialog).getByRole("button", { name: "↑ Subir" }));
    await waitFor(() => expect(here()).toBe("/home"));
    expect((within(dialog).getByRole("button", { name: "↑ Subir" }) as HTMLButtonElement).disabled).toBe(false);
    await user.click(within(dialog).getByRole("button", { name: "Cancelar" }));
    expect(await chosen).toBeNull();
  });

  it("takes a typed folder that exists as written", async () => {
    const user = userEvent.setup();
    const chosen = pagePickPaths({ directory: true }, list);
    const dialog = await screen.findByRole("dialog");
    await user.type(within(dialog).getByLabelText("Ruta de la carpeta"), "/home/dj/Sets");
    await user.click(within(dialog).getByRole("button", { name: "Aceptar" }));
    expect(await chosen).toEqual(["/home/dj/Sets"]);
  });

  it("falls back to the typed path when the core cannot list folders", async () => {
    const user = userEvent.setup();
    const chosen = pagePickPaths({ directory: true }, async () => Promise.reject(new Error("unknown command")));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).queryByRole("button", { name: "↑ Subir" })).toBeNull();
    await user.type(within(dialog).getByLabelText("Ruta de la carpeta"), "/cualquiera");
    await user.click(within(dialog).getByRole("button", { name: "Aceptar" }));
    expect(await chosen).toEqual(["/cualquiera"]);
  });
});
