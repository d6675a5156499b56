// The page's own chooser and confirmation dialog, used where the shell has no native ones
// (a browser page served by `dj-tarsel serve`). Plain DOM so they work before any screen
// mounts; browser tests drive them by role and label.
import type { OpenDialogOptions } from "./bridge";

type Parts = { root: HTMLElement; body: HTMLElement; done: (value: boolean) => void; result: Promise<boolean> };

function openDialog(title: string, message: string): Parts {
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
  ok.addEventListener("click", () => done(true));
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

// The member types the path (one per line when several may be chosen); null on Cancel.
export async function pagePickPaths(options: OpenDialogOptions): Promise<string[] | null> {
  const title = options.title ?? (options.directory ? "Seleccionar carpeta" : "Seleccionar archivo");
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
