// Test stand-ins for the cloud client and the bridge, so components render without a network.
import { vi } from "vitest";
import type { SupabaseClient } from "@supabase/supabase-js";
import { deliver, useTransport } from "../foundation/bridge";
import { useCloudClient } from "../foundation/cloud";

type Result = { data: unknown; error: unknown; count?: number | null };

type Answer = (table: string, calls: unknown[][]) => Result | Promise<Result>;

// A query builder that accepts any chain of calls and answers `answer(table)` when awaited.
function query(table: string, answer: Answer, log: unknown[][]) {
  const calls: unknown[][] = [];
  const chain: Record<string | symbol, unknown> = {};
  const proxy: unknown = new Proxy(chain, {
    get(_target, prop) {
      if (prop === "then") {
        return (ok: (r: Result) => unknown, bad: (e: unknown) => unknown) =>
          Promise.resolve().then(() => answer(table, calls)).then(ok, bad);
      }
      return (...args: unknown[]) => {
        calls.push([prop, ...args]);
        log.push([table, prop, ...args]);
        return proxy;
      };
    },
  });
  return proxy;
}

export type FakeCloud = {
  client: SupabaseClient;
  auth: Record<string, ReturnType<typeof vi.fn>>;
  calls: unknown[][];
  // Fires the change handlers registered on the channel of that name (for `table` only, when given).
  notify: (channelName: string, table?: string) => void;
};

export function fakeCloud(
  answer: Answer = () => ({ data: [], error: null, count: 0 }),
  auth: Record<string, unknown> = {},
): FakeCloud {
  const calls: unknown[][] = [];
  const authFns = {
    getSession: vi.fn(async () => ({ data: { session: null }, error: null })),
    onAuthStateChange: vi.fn(() => ({ data: { subscription: { unsubscribe: () => undefined } } })),
    signInWithPassword: vi.fn(async () => ({ data: { session: null }, error: null })),
    signUp: vi.fn(async () => ({ data: { session: null }, error: null })),
    resetPasswordForEmail: vi.fn(async () => ({ data: {}, error: null })),
    signOut: vi.fn(async () => ({ error: null })),
    refreshSession: vi.fn(async () => ({ data: { session: null }, error: null })),
    setSession: vi.fn(async () => ({ data: { session: null }, error: null })),
  } as Record<string, ReturnType<typeof vi.fn>>;
  for (const [name, fn] of Object.entries(auth)) authFns[name] = vi.fn(fn as (...args: unknown[]) => unknown);
  const handlers = new Map<string, Array<{ table?: string; handler: () => void }>>();
  const channelOf = (name: string) => {
    const channel = {
      on: (_kind: unknown, filter: { table?: string }, handler: () => void) => {
        handlers.set(name, [...(handlers.get(name) ?? []), { table: filter?.table, handler }]);
        return channel;
      },
      subscribe: () => channel,
    };
    return channel;
  };
  const client = {
    auth: authFns,
    from: (table: string) => query(table, answer, calls),
    rpc: (name: string, args: unknown) => {
      calls.push([`rpc:${name}`, "args", args]);
      return query(`rpc:${name}`, (t, c) => answer(t, [["args", args], ...c]), calls);
    },
    functions: {
      invoke: async (name: string) => {
        calls.push([`fn:${name}`]);
        return answer(`fn:${name}`, []);
      },
    },
    channel: (name: string) => channelOf(name),
    getChannels: () => [],
    removeChannel: async () => "ok",
  } as unknown as SupabaseClient;
  useCloudClient(client);
  const notify = (name: string, table?: string) =>
    handlers.get(name)?.forEach((h) => (table === undefined || h.table === table) && h.handler());
  return { client, auth: authFns, calls, notify };
}

// A bridge whose commands answer from `answers` (a value, or a function of the arguments;
// an Error rejects with its message). Unknown commands fail like the core does.
export function fakeBridge(answers: Record<string, unknown>): Array<{ cmd: string; args: Record<string, unknown> }> {
  const sent: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  useTransport({
    send(message) {
      const req = JSON.parse(message) as { id: number; cmd: string; args: Record<string, unknown> };
      sent.push(req);
      queueMicrotask(async () => {
        const entry = answers[req.cmd];
        if (entry === undefined) {
          deliver(JSON.stringify({ id: req.id, ok: false, error: `unknown command: ${req.cmd}` }));
          return;
        }
        try {
          const value = typeof entry === "function" ? await entry(req.args) : entry;
          if (value instanceof Error) throw value;
          deliver(JSON.stringify({ id: req.id, ok: true, result: value ?? null }));
        } catch (error) {
          deliver(JSON.stringify({ id: req.id, ok: false, error: (error as Error).message }));
        }
      });
    },
  });
  return sent;
}
