// The page's own chooser and confirmation dialog, used where the shell has no native ones
// (a browser page served by `dj-tarsel serve`). Plain DOM so they work before any screen
// mounts; browser tests drive them by role and label.
import type { OpenDialogOptions } from "./bridge";

type Parts = { root: HTMLElement; body: HTMLElement; done: (value: boolean) => void; result: Promise<boolean> };

// `mayAccept` (optional) decides whether OK closes the dialog.
function openDialog(title: string, message: string, mayAccept?: () => Promise<boolean>): Parts {
  const root = document.createElement("div");
  root.className = "shell-dialog-backdrop";
  root.setAttribute("style", "position:fixed;inset:0;z-index:2147483647;display:grid;place-items:center;background:rgba(0,0,0,.45)");
  const box = document.createElement("div");
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  box.setAttribute("aria-label", title);
  box.setAttribute("data-testid", "shell-dialog");
  box.setAttribute("style", "min-width:360px;max-width:560px;padding:20px;border-radius:12px;background:var(--panel,#fff);color:var(--text,#111);font:14px sans-serif;box-shadow:0 12px 40px rgba(0,0,0,.35)");
  const heading = document.createElement("h2");
  heading.textContent = title;
  heading.setAttribute("style", "margin:0 0 8px;font-size:16px");
  const text = document.createElement("p");
  text.textContent = message;
  const body = document.createElement("div");
  const buttons = document.createElement("div");
  buttons.setAttribute("style", "display:flex;gap:8px;justify-content:flex-end;margin-top:16px");
  const cancel = document.createElement("button");
  cancel.type = "button";
  cancel.textContent = "Cancelar";
  const ok = document.createElement("button");
  ok.type = "button";
  ok.textContent = "Aceptar";
  buttons.append(cancel, ok);
  box.append(heading);
  if (message) box.append(text);
  box.append(body, buttons);
  root.append(box);
  let resolve!: (value: boolean) => void;
  const result = new Promise<boolean>((r) => (resolve = r));
  const done = (value: boolean) => {
    root.remove();
    resolve(value);
  };
  cancel.addEventListener("click", () => done(false));
  ok.addEventListener("click", () => {
    if (!mayAccept) return done(true);
    ok.disabled = true;
    void mayAccept()
      .then((yes) => yes && done(true))
      .finally(() => (ok.disabled = false));
  });
  root.addEventListener("keydown", (event) => {
    if (event.key === "Escape") done(false);
  });
  document.body.append(root);
  ok.focus();
  return { root, body, done, result };
}

export function pageConfirm(message: string, title = "DJ Tarsels"): Promise<boolean> {
  return openDialog(title, message).result;
}

// One folder as the core lists it for the chooser ("plugin:dialog|list_folders").
export type FolderListing = {
  path: string;
  parent: string | null;
  home: string;
  folders: Array<{ name: string; path: string }>;
  truncated?: boolean;
};

let pickers = 0;
const NO_SUCH_FOLDER = "Esa carpeta no existe o no se puede abrir. Elige una carpeta existente.";

// A folder chooser over the core's listing: it opens at the home folder, goes up and into
// folders, and takes a typed path only when that folder exists (nothing is created). Without
// a listing (an older core) it falls back to the typed path alone.
async function pagePickFolder(title: string, list: (path: string) => Promise<FolderListing>, first: FolderListing): Promise<string[] | null> {
  let current = first;
  let chosen: string | null = null;
  // Only the newest navigation may redraw the list.
  let asked = 0;
  const go = async (path: string): Promise<boolean> => {
    const mine = ++asked;
    note.textContent = "Cargando carpetas…";
    try {
      const listing = await list(path);
      if (mine === asked) show(listing);
      return true;
    } catch {
      if (mine === asked) note.textContent = NO_SUCH_FOLDER;
      return false;
    }
  };
  // OK takes the typed path once it proves to exist, else the folder shown.
  const parts = openDialog(title, "", async () => {
    const typed = input.value.trim();
    if (typed && !(await go(typed))) return false;
    // A typed path is kept as the member wrote it; a browsed one as the core listed it.
    chosen = typed || current.path;
    return true;
  });
  // A fixed width: a long path or a long folder name must not stretch the dialog.
  parts.body.setAttribute("style", "display:grid;gap:8px;grid-template-columns:minmax(0,1fr);width:min(520px,80vw)");
  const make = <K extends keyof HTMLElementTagNameMap>(tag: K, style: string): HTMLElementTagNameMap[K] => {
    const el = document.createElement(tag);
    el.setAttribute("style", style);
    return el;
  };
  const bar = make("div", "display:flex;gap:6px;align-items:center");
  const up = make("button", "");
  up.type = "button";
  up.textContent = "↑ Subir";
  const home = make("button", "");
  home.type = "button";
  home.textContent = "⌂ Inicio";
  // A long path keeps its end (the folder's own name) in view.
  const here = make("strong", "flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;direction:rtl;text-align:left");
  here.setAttribute("data-testid", "carpeta-actual");
  bar.append(up, home, here);
  const listBox = make(
    "div",
    "height:240px;overflow:auto;border:1px solid var(--line,#ccc);border-radius:8px;padding:4px;display:grid;align-content:start;gap:2px",
  );
  listBox.setAttribute("role", "group");
  listBox.setAttribute("aria-label", "Subcarpetas");
  const label = make("label", "font-weight:600");
  label.textContent = "Ruta de la carpeta";
  const input = make("input", "width:100%;box-sizing:border-box;padding:6px");
  input.id = `djt-folder-path-${++pickers}`;
  label.htmlFor = input.id;
  const note = make("p", "margin:0;min-height:1.4em;color:var(--pink,#b00)");
  note.setAttribute("role", "alert");
  parts.body.append(bar, listBox, label, input, note);

  function show(listing: FolderListing) {
    current = listing;
    here.textContent = `\u200E${listing.path}\u200E`;
    here.title = listing.path;
    input.value = "";
    input.placeholder = `${listing.path} (o escribe otra ruta)`;
    up.disabled = listing.parent === null;
    note.textContent = "";
    listBox.replaceChildren();
    if (listing.folders.length === 0) {
      const empty = make("p", "margin:6px;color:var(--muted,#666)");
      empty.textContent = "Esta carpeta no tiene subcarpetas.";
      listBox.append(empty);
    }
    for (const folder of listing.folders) {
      const entry = make(
        "button",
        "text-align:left;padding:6px 8px;border:0;border-radius:6px;background:none;color:inherit;cursor:pointer;overflow:hidden;text-overflow:ellipsis;white-space:nowrap",
      );
      entry.type = "button";
      entry.textContent = `▸ ${folder.name}`;
      entry.title = "Abrir esta carpeta";
      entry.addEventListener("click", () => void go(folder.path));
      listBox.append(entry);
    }
    if (listing.truncated) {
      const more = make("p", "margin:6px;color:var(--muted,#666)");
      more.textContent = "Se muestran las primeras carpetas; escribe la ruta para llegar a otra.";
      listBox.append(more);
    }
  }
  up.addEventListener("click", () => void (current.parent !== null && go(current.parent)));
  home.addEventListener("click", () => void go(current.home));
  input.addEventListener("keydown", (event) => {
    if ((event as KeyboardEvent).key !== "Enter") return;
    event.preventDefault();
    const typed = input.value.trim();
    if (typed) void go(typed);
  });
  show(first);
  input.focus();
  return (await parts.result) && chosen !== null ? [chosen] : null;
}

// The member types the path (one per line when several may be chosen); null on Cancel. A
// single folder is chosen with the folder chooser when `list` is given.
export async function pagePickPaths(
  options: OpenDialogOptions,
  list?: (path: string) => Promise<FolderListing>,
): Promise<string[] | null> {
  const title = options.title ?? (options.directory ? "Seleccionar carpeta" : "Seleccionar archivo");
  if (options.directory && !options.multiple && list) {
    const first = await list(options.defaultPath ?? "").catch(() => list("").catch(() => null));
    if (first && typeof first.path === "string" && Array.isArray(first.folders)) return pagePickFolder(title, list, first);
  }
  const filters = (options.filters ?? []).map((f) => `${f.name}: ${f.extensions.join(", ")}`).join(" · ");
  const parts = openDialog(title, filters);
  const input = document.createElement(options.multiple ? "textarea" : "input");
  input.setAttribute("aria-label", options.directory ? "Ruta de la carpeta" : "Ruta del archivo");
  input.setAttribute("style", "width:100%;box-sizing:border-box;padding:6px");
  if (options.defaultPath) input.value = options.defaultPath;
  parts.body.append(input);
  input.addEventListener("keydown", (event) => {
    if ((event as KeyboardEvent).key === "Enter" && !options.multiple) parts.done(true);
  });
  input.focus();
  if (!(await parts.result)) return null;
  const paths = input.value
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line.length > 0);
  return paths.length > 0 ? paths : null;
}

// A question with a text field: the text on OK (possibly empty), null on Cancel.
export async function pagePrompt(question: string, options: { title?: string; defaultValue?: string } = {}): Promise<string | null> {
  const parts = openDialog(options.title ?? "DJ Tarsels", question);
  const input = document.createElement("input");
  input.setAttribute("aria-label", question);
  input.setAttribute("style", "width:100%;box-sizing:border-box;padding:6px");
  input.value = options.defaultValue ?? "";
  parts.body.append(input);
  input.addEventListener("keydown", (event) => {
    if ((event as KeyboardEvent).key === "Enter") parts.done(true);
  });
  input.focus();
  return (await parts.result) ? input.value : null;
}
