import { afterEach, describe, expect, it, vi } from "vitest";
import { deliver, invoke, listen, onBridgeReconnect, useTransport } from "./bridge";

function echoTransport(answer: (req: { id: number; cmd: string; args: unknown }) => object | null) {
  const sent: string[] = [];
  useTransport({
    send(message) {
      sent.push(message);
      const reply = answer(JSON.parse(message));
      if (reply) queueMicrotask(() => deliver(JSON.stringify(reply)));
    },
  });
  return sent;
}

afterEach(() => useTransport(null));

describe("bridge", () => {
  it("resolves results and rejects with the error string", async () => {
    echoTransport((req) =>
      req.cmd === "ok" ? { id: req.id, ok: true, result: [1, 2] } : { id: req.id, ok: false, error: "transfer cancelled" },
    );
    await expect(invoke("ok")).resolves.toEqual([1, 2]);
    await expect(invoke("bad", { transferId: "t" })).rejects.toBe("transfer cancelled");
  });

  it("matches out-of-order answers by id", async () => {
    const held: Array<{ id: number; cmd: string }> = [];
    echoTransport((req) => (held.push(req), null));
    const first = invoke("a");
    const second = invoke("b");
    deliver(JSON.stringify({ id: held[1].id, ok: true, result: "b" }));
    deliver(JSON.stringify({ id: held[0].id, ok: true, result: "a" }));
    await expect(Promise.all([first, second])).resolves.toEqual(["a", "b"]);
  });

  it("the page's socket to the shell connects again when lost, and says so only on a return", async () => {
    const sockets: FakeSocket[] = [];
    class FakeSocket {
      static OPEN = 1;
      readyState = 0;
      sent: string[] = [];
      onopen: (() => void) | null = null;
      onmessage: ((e: { data: string }) => void) | null = null;
      onclose: (() => void) | null = null;
      constructor(readonly url: string) {
        sockets.push(this);
      }
      send(text: string) {
        this.sent.push(text);
      }
    }
    const real = globalThis.WebSocket;
    (globalThis as { WebSocket: unknown }).WebSocket = FakeSocket;
    vi.useFakeTimers();
    useTransport(null);
    const back = vi.fn();
    const stop = onBridgeReconnect(back);
    try {
      const call = invoke("a");
      sockets[0].readyState = 1;
      sockets[0].onopen!();
      expect(back).not.toHaveBeenCalled();
      expect(sockets[0].sent).toHaveLength(1);
      sockets[0].onclose!();
      await expect(call).rejects.toBe("bridge connection lost");
      vi.advanceTimersByTime(250);
      expect(sockets).toHaveLength(2);
      sockets[1].readyState = 1;
      sockets[1].onopen!();
      expect(back).toHaveBeenCalledTimes(1);
    } finally {
      stop();
      vi.useRealTimers();
      (globalThis as { WebSocket: unknown }).WebSocket = real;
      useTransport(null);
    }
  });

  it("delivers events to listeners until they stop, and drops events nobody hears", () => {
    echoTransport(() => null);
    const seen: unknown[] = [];
    deliver(JSON.stringify({ event: "djt-transfer-progress", payload: { n: 0 } }));
    const stop = listen<{ n: number }>("djt-transfer-progress", (e) => seen.push(e.payload));
    deliver(JSON.stringify({ event: "djt-transfer-progress", payload: { n: 1 } }));
    stop();
    deliver(JSON.stringify({ event: "djt-transfer-progress", payload: { n: 2 } }));
    expect(seen).toEqual([{ n: 1 }]);
  });
});

describe("shell operations", () => {
  it("turns a path into a local-file URL with each segment encoded", async () => {
    const { convertFileSrc } = await import("./bridge");
    expect(convertFileSrc("/home/dj/Música Latina/a#b?.mp3")).toBe(
      `${location.origin}/asset/home/dj/M%C3%BAsica%20Latina/a%23b%3F.mp3`,
    );
    const { mediaFileSrc } = await import("./bridge");
    await expect(mediaFileSrc("/home/dj/a b.mp3")).resolves.toBe(`${location.origin}/asset/home/dj/a%20b.mp3`);
    (globalThis as { webkit?: unknown }).webkit = { messageHandlers: { djt: { postMessage: async () => "" } } };
    try {
      expect(convertFileSrc("/a/b c/d%2Fe.mp3")).toBe("asset://localhost/a/b%20c/d%252Fe.mp3");
    } finally {
      delete (globalThis as { webkit?: unknown }).webkit;
    }
  });

  it("speaks through the web view's message handler in the window, events included", async () => {
    const posted: string[] = [];
    (globalThis as { webkit?: unknown }).webkit = {
      messageHandlers: {
        djt: {
          postMessage: async (text: string) => {
            posted.push(text);
            const req = JSON.parse(text);
            const result =
              req.cmd === "plugin:fs|read_file"
                ? "AAH/"
                : req.cmd === "plugin:asset|media_url"
                  ? `http://127.0.0.1:4000/asset${req.args.path}?token=t`
                  : 3;
            return JSON.stringify({ id: req.id, ok: true, result });
          },
        },
      },
    };
    useTransport(null);
    try {
      const { readFile, watch } = await import("./bridge");
      expect(Array.from(await readFile("/m/a.jpg"))).toEqual([0, 1, 255]);
      const seen: string[][] = [];
      const stop = await watch("/m", (e) => seen.push(e.paths), { delayMs: 1200 });
      expect(JSON.parse(posted[1])).toMatchObject({ cmd: "plugin:fs|watch", args: { paths: ["/m"], recursive: true, delayMs: 1200 } });
      const push = (globalThis as { __djtBridgeDeliver?: (t: string) => void }).__djtBridgeDeliver!;
      push(JSON.stringify({ event: "djt-fs-watch", payload: { id: 9, paths: ["/other"] } }));
      push(JSON.stringify({ event: "djt-fs-watch", payload: { id: 3, paths: ["/m/new.mp3"] } }));
      expect(seen).toEqual([["/m/new.mp3"]]);
      stop();
      expect(JSON.parse(posted[2])).toMatchObject({ cmd: "plugin:fs|unwatch", args: { id: 3 } });
      // Media cannot use the shell's own scheme in the window: the shell names the address.
      const { mediaFileSrc } = await import("./bridge");
      await expect(mediaFileSrc("/m/a.mp3")).resolves.toBe("http://127.0.0.1:4000/asset/m/a.mp3?token=t");
    } finally {
      delete (globalThis as { webkit?: unknown }).webkit;
      useTransport(null);
    }
  });

  it("answers choosers and confirmations with in-page dialogs outside the window", async () => {
    const sent: Array<{ cmd: string; args: unknown }> = [];
    echoTransport((req) => (sent.push(req), { id: req.id, ok: true, result: null }));
    const { confirm, open } = await import("./bridge");
    const answer = confirm("¿Eliminar?", { title: "DJ Tarsels" });
    const dialog = document.querySelector("[data-testid=shell-dialog]")!;
    expect(dialog.getAttribute("role")).toBe("dialog");
    expect(dialog.textContent).toContain("¿Eliminar?");
    (Array.from(dialog.querySelectorAll("button")).find((b) => b.textContent === "Cancelar") as HTMLButtonElement).click();
    await expect(answer).resolves.toBe(false);

    const picked = open({ directory: true, title: "Autorizar carpeta con tu música de DJ" });
    // The chooser first asks the core for a folder listing; this transport has none.
    const input = await vi.waitFor(() => {
      const found = document.querySelector<HTMLInputElement>("[aria-label='Ruta de la carpeta']");
      if (!found) throw new Error("no chooser yet");
      return found;
    });
    input.value = "/home/dj/Música";
    (Array.from(document.querySelectorAll("button")).find((b) => b.textContent === "Aceptar") as HTMLButtonElement).click();
    await expect(picked).resolves.toBe("/home/dj/Música");
    expect(sent.at(-1)).toMatchObject({ cmd: "plugin:dialog|accept", args: { paths: ["/home/dj/Música"], directory: true } });
    expect(document.querySelector("[data-testid=shell-dialog]")).toBeNull();
  });
});
