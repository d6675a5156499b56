import { afterEach, describe, expect, it } from "vitest";
import { deliver, invoke, listen, useTransport } from "./bridge";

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
