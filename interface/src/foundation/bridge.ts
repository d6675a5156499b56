// The only code that talks to the shell. It picks the transport at start: the web view's
// in-process message handler in the desktop window, or the WebSocket of `dj-tarsel serve`.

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
    };
    socket.onmessage = (e) => deliver(typeof e.data === "string" ? e.data : "");
    socket.onclose = () => {
      failAll("bridge connection lost");
      setTimeout(() => this.connect(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 5000);
    };
  }
}

function pickTransport(): Transport {
  if (transport) return transport;
  const custom = (globalThis as { __DJT_BRIDGE__?: Transport }).__DJT_BRIDGE__;
  if (custom) transport = custom;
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
