// For tests: a cloud client over in-memory tables that understands the query chains the
// transfer workflow uses (filters, order, limit, single rows, update, insert, upsert).
import { fakeCloud, type FakeCloud } from "./fakes";

type Row = Record<string, unknown>;
type Call = unknown[];
export type Procedures = Record<string, (args: Row) => { data?: unknown; error?: unknown }>;

function matches(row: Row, calls: Call[]): boolean {
  for (const [op, column, value] of calls) {
    const cell = row[column as string];
    if (op === "eq" && cell !== value) return false;
    if (op === "in" && !(value as unknown[]).includes(cell)) return false;
    if (op === "gt" && !(String(cell) > String(value))) return false;
    if (op === "or") {
      const alternatives = String(column).split(",").map((part) => part.split(".eq."));
      if (!alternatives.some(([name, wanted]) => String(row[name]) === wanted)) return false;
    }
  }
  return true;
}

let nextId = 1;

export function tableCloud(tables: Record<string, Row[]>, procedures: Procedures = {}): FakeCloud {
  return fakeCloud((table, calls) => {
    if (table.startsWith("rpc:")) {
      const args = (calls.find((c) => c[0] === "args")?.[1] ?? {}) as Row;
      const proc = procedures[table.slice(4)];
      if (!proc) return { data: null, error: { code: "PGRST202", message: `no function ${table.slice(4)}` } };
      const { data = null, error = null } = proc(args);
      return { data, error };
    }
    const rows = (tables[table] ??= []);
    const op = (name: string) => calls.find((c) => c[0] === name);
    const single = op("single") || op("maybeSingle");
    let result: Row[];
    if (op("update")) {
      result = rows.filter((r) => matches(r, calls));
      for (const r of result) Object.assign(r, op("update")![1] as Row);
    } else if (op("insert")) {
      const made = { id: `${table}-${nextId++}`, ...(op("insert")![1] as Row) };
      rows.push(made);
      result = [made];
    } else if (op("upsert")) {
      const value = op("upsert")![1] as Row;
      const keys = String((op("upsert")![2] as { onConflict: string }).onConflict).split(",");
      const found = rows.find((r) => keys.every((k) => r[k] === value[k]));
      if (found) Object.assign(found, value);
      else rows.push({ id: `${table}-${nextId++}`, ...value });
      result = [found ?? rows[rows.length - 1]];
    } else {
      result = rows.filter((r) => matches(r, calls));
      const order = op("order");
      if (order) {
        const [, column, options] = order as [string, string, { ascending?: boolean }];
        const sign = options?.ascending === false ? -1 : 1;
        result = [...result].sort((a, b) => sign * String(a[column]).localeCompare(String(b[column])));
      }
      const limit = op("limit");
      if (limit) result = result.slice(0, limit[1] as number);
    }
    if (single) return { data: result[0] ?? null, error: null };
    return { data: result, error: null };
  });
}
