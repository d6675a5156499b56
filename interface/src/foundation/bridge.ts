// The only code that talks to the shell. It picks the transport at start: the web view's
// in-process message handler in the desktop window, or the WebSocket of `dj-tarsel serve`.
// Besides commands and events it offers the shell's own operations: local-file URLs (for
// media too), the application version, the choosers, the confirmation dialog, reading a file and the
// recursive folder watch.
import { pageConfirm, pagePickPaths, type FolderListing } from "./pageDialogs";

export type BridgeEvent<T> = { event: string; payload: T };
type Answer = { id: number; ok: boolean; result?: unknown; error?: string };
type EventMessage = { event: string; payload: unknown };
type Listener = (event: BridgeEvent<unknown>) => void;

export interface Transport {
  // Sends one request message; answers and events come back through `deliver`.
  send(message: string): void;
}

const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: string) => void }>();
const listeners = new Map<string, Set<Listener>>();
let nextId = 1;
let transport: Transport | null = null;
const reconnectListeners = new Set<() => void>();

// Runs `callback` each time the connection to the shell comes back after it was lost. The
// shell ends a lost connection's folder watches, so whoever watches must start again.
export function onBridgeReconnect(callback: () => void): () => void {
  reconnectListeners.add(callback);
  return () => reconnectListeners.delete(callback);
}

// For transports: the connection to the shell is back.
export function reconnected(): void {
  for (const callback of [...reconnectListeners]) callback();
}

// Called by a transport for every message that reaches the page.
export function deliver(text: string): void {
  let message: Answer | EventMessage;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  if ("event" in message) {
    const set = listeners.get(message.event);
    if (!set) return; // no listener: the event is lost
    for (const listener of [...set]) listener({ event: message.event, payload: message.payload });
    return;
  }
  const waiting = pending.get(message.id);
  if (!waiting) return;
  pending.delete(message.id);
  if (message.ok) waiting.resolve(message.result ?? null);
  else waiting.reject(message.error ?? "error");
}

function failAll(reason: string): void {
  for (const [id, waiting] of pending) {
    pending.delete(id);
    waiting.reject(reason);
  }
}

class WebSocketTransport implements Transport {
  private socket: WebSocket | null = null;
  private queue: string[] = [];
  private retryMs = 250;
  private wasOpen = false;

  constructor(private readonly url: string) {
    this.connect();
  }

  send(message: string): void {
    if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(message);
    else this.queue.push(message);
  }

  private connect(): void {
    const socket = new WebSocket(this.url);
    this.socket = socket;
    socket.onopen = () => {
      this.retryMs = 250;
      for (const message of this.queue.splice(0)) socket.send(message);
      if (this.wasOpen) reconnected();
      this.wasOpen = true;
    };
    socket.onmessage = (e) => deliver(typeof e.data === "string" ? e.data : "");
    socket.onclose = () => {
      failAll("bridge connection lost");
      setTimeout(() => this.connect(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 5000);
    };
  }
}

type MessageHandler = { postMessage(message: string): Promise<unknown> };
type ShellGlobals = {
  __DJT_BRIDGE__?: Transport;
  __djtBridgeDeliver?: (text: string) => void;
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
};
const shellGlobals = globalThis as unknown as ShellGlobals;

// The desktop window's web view: each request is a message whose reply is the answer;
// events are pushed in by the shell through `__djtBridgeDeliver`.
class InProcessTransport implements Transport {
  constructor(private readonly handler: MessageHandler) {
    shellGlobals.__djtBridgeDeliver = deliver;
  }

  send(message: string): void {
    this.handler.postMessage(message).then(
      (answer) => deliver(typeof answer === "string" ? answer : ""),
      (error: unknown) => {
        const id = (JSON.parse(message) as { id: number }).id;
        deliver(JSON.stringify({ id, ok: false, error: String(error) }));
      },
    );
  }
}

function inProcessHandler(): MessageHandler | undefined {
  return shellGlobals.webkit?.messageHandlers?.djt;
}

// "desktop": inside the program's window; "serve": a browser page served by `dj-tarsel serve`.
export function shellMode(): "desktop" | "serve" {
  return inProcessHandler() ? "desktop" : "serve";
}

function pickTransport(): Transport {
  if (transport) return transport;
  const custom = shellGlobals.__DJT_BRIDGE__;
  const handler = inProcessHandler();
  if (custom) transport = custom;
  else if (handler) transport = new InProcessTransport(handler);
  else {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    transport = new WebSocketTransport(`${scheme}//${location.host}/bridge`);
  }
  return transport;
}

// For tests: replace the transport.
export function useTransport(t: Transport | null): void {
  transport = t;
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      pickTransport().send(JSON.stringify({ id, cmd, args }));
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });
}

export function listen<T>(event: string, handler: (event: BridgeEvent<T>) => void): () => void {
  pickTransport();
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const listener = handler as Listener;
  set.add(listener);
  return () => {
    set!.delete(listener);
    if (set!.size === 0) listeners.delete(event);
  };
}

// ---- The shell's own operations ----

// A local file as a URL the page may load (an <audio> source, an <img>). The shell serves it
// only while the path lies inside the folders authorised for playback.
export function convertFileSrc(path: string): string {
  const encoded = path
    .split("/")
    .slice(1)
    .map((segment) => encodeURIComponent(segment))
    .join("/");
  return shellMode() === "desktop" ? `asset://localhost/${encoded}` : `${location.origin}/asset/${encoded}`;
}

// A local file as a URL for the media element. The window's media framework cannot read the
// shell's own scheme, so there the shell names its loopback media address; elsewhere it is the
// local-file URL above.
export async function mediaFileSrc(path: string): Promise<string> {
  if (shellMode() !== "desktop") return convertFileSrc(path);
  return invoke<string>("plugin:asset|media_url", { path }).catch(() => convertFileSrc(path));
}

// The running application's version, for example "0.2.33".
export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export type DialogFilter = { name: string; extensions: string[] };
export type OpenDialogOptions = {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
};

// The folder or file chooser: the chosen path, a list of paths with `multiple`, or null when
// the member cancels. Outside the desktop window the page asks with its own dialog.
export async function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  if (shellMode() === "desktop") return invoke<string | string[] | null>("plugin:dialog|open", options);
  const paths = await pagePickPaths(options, (path) => invoke<FolderListing>("plugin:dialog|list_folders", { path }));
  if (!paths || paths.length === 0) return null;
  await invoke("plugin:dialog|accept", { paths, directory: options.directory ?? false });
  return options.multiple ? paths : paths[0];
}

// The confirmation dialog: true for OK, false for Cancel.
export function confirm(message: string, options: { title?: string } = {}): Promise<boolean> {
  if (shellMode() === "desktop") return invoke<boolean>("plugin:dialog|confirm", { message, title: options.title });
  return pageConfirm(message, options.title);
}

// A file's bytes, for a file inside the folders the page may read (or one just chosen).
export async function readFile(path: string): Promise<Uint8Array> {
  const base64 = await invoke<string>("plugin:fs|read_file", { path });
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

export type WatchEvent = { paths: string[] };
export type UnwatchFn = () => void;

// Watches folders (and, by default, everything below them); `callback` runs once per quiet
// period of `delayMs` after changes. Resolves with the function that stops the watch.
export async function watch(
  paths: string | string[],
  callback: (event: WatchEvent) => void,
  options: { recursive?: boolean; delayMs?: number } = {},
): Promise<UnwatchFn> {
  let id: number | null = null;
  const stopListening = listen<{ id: number; paths: string[] }>("djt-fs-watch", (event) => {
    if (id !== null && event.payload.id === id) callback({ paths: event.payload.paths });
  });
  try {
    id = await invoke<number>("plugin:fs|watch", {
      paths: Array.isArray(paths) ? paths : [paths],
      recursive: options.recursive ?? true,
      delayMs: options.delayMs ?? 0,
    });
  } catch (error) {
    stopListening();
    throw error;
  }
  const watchId = id;
  return () => {
    stopListening();
    invoke("plugin:fs|unwatch", { id: watchId }).catch(() => undefined);
  };
}
