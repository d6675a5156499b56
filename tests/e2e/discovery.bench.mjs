// The discovery benchmark (bench/discovery, not part of the tests): a member's page in
// Chromium against the cloud the environment names (TARSELS_DATABASE_URL: a generated
// catalogue), timing searches and scrolling, each beside its reference in the same run.
import { startCommunity } from "./community.mjs";
import { buildPlainRows, loadRows, percentile, scrollFrames, timeFirstRows, timeNextPage } from "./discovery-measure.mjs";

// The cloud benchmark's kinds of query: common words, common pairs, rare tags, a rare tag with
// a word, DJ names. Each text is different, so each opens its own tab and runs.
const QUERIES = [
  "salsa", "amor", "noche", "fuego", "baila",
  "amor noche", "fuego vida", "calle luna", "baila loco",
  "v4711", "v123", "v9876", "v31337",
  "fuego v4711", "amor v123",
  "Bench 7", "Bench 12", "Bench 33",
  "bachata", "merengue",
];
const SCROLL_ROWS = 10000;

const fmt = (ms) => (ms === undefined || ms === null ? "—" : `${ms.toFixed(1)} ms`);
const summary = (label, values) =>
  console.log(`${label.padEnd(58)} p50 ${fmt(percentile(values, 0.5)).padStart(10)}   p95 ${fmt(percentile(values, 0.95)).padStart(10)}   (${values.length} queries)`);

const community = await startCommunity({ members: [{ name: "ana-bench-discovery", artistName: "DJ Ana" }] });
try {
  const [ana] = community.members;
  const page = await community.open(ana, { viewport: { width: 1500, height: 940 } });
  await page.getByLabel("Correo").fill(ana.email);
  await page.getByLabel("Contraseña").fill(ana.password);
  await page.getByRole("button", { name: "Entrar", exact: true }).click();
  await page.locator(".app-shell").waitFor({ timeout: 30000 });
  // The directory (its DJ names feed the search) is read at sign-in.
  await page.waitForTimeout(2000);
  const catalogue = await community.rpc("get_available_track_count", {}, ana.session.access_token);
  console.log(`catalogue: ${catalogue} tracks`);

  // The procedure straight from the page, as many times as the screen calls it per query.
  const direct = (params) =>
    page.evaluate(
      async ({ url, key, params }) => {
        const stored = Object.keys(localStorage).find((k) => k.startsWith("sb-") && k.endsWith("-auth-token"));
        const token = JSON.parse(localStorage.getItem(stored)).access_token;
        const start = performance.now();
        const res = await fetch(`${url}/rest/v1/rpc/search_tracks_cursor_page`, {
          method: "POST",
          headers: { apikey: key, Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
          body: JSON.stringify(params),
        });
        const body = await res.json();
        return { ms: performance.now() - start, next: body.next_cursor ?? null };
      },
      { url: community.cloud.url, key: community.cloud.key, params },
    );

  const { body: directory } = await community.api("/rest/v1/profiles?select=id,artist_name&status=eq.active", { token: ana.session.access_token });
  const first = [], next = [], directFirst = [], directNext = [];
  for (const text of QUERIES) {
    const needle = text.toLowerCase();
    const ownerIds = directory.filter((p) => (p.artist_name ?? "").toLowerCase().includes(needle)).map((p) => p.id);
    const params = { p_query: text, p_owner_ids: ownerIds, p_limit: 100 };
    const pages = async () => {
      const a = await direct(params);
      const b = a.next
        ? await direct({ ...params, p_cursor_relevance: a.next.relevance, p_cursor_created_at: a.next.created_at, p_cursor_id: a.next.id })
        : null;
      return [a, b];
    };
    // Both pages once untimed, so the screen and the reference meet the same warm cloud.
    await pages();
    const ms = await timeFirstRows(page, text);
    first.push(ms);
    const more = await timeNextPage(page);
    if (more !== null) next.push(more);
    const [a, b] = await pages();
    directFirst.push(a.ms);
    if (b) directNext.push(b.ms);
    console.log(`  "${text}": first rows painted ${fmt(ms)}, next page painted ${fmt(more)}; the procedure from the page: ${fmt(a.ms)}, ${fmt(b?.ms)}`);
  }
  console.log("");
  summary("Enter to first row painted", first);
  summary("reference: first page, the procedure fetched from the page", directFirst);
  summary("list end to next page painted", next);
  summary("reference: next page, the procedure fetched from the page", directNext);

  // Scrolling 10,000 loaded rows.
  await timeFirstRows(page, "sol");
  const started = Date.now();
  const loaded = await loadRows(page, SCROLL_ROWS);
  console.log(`\n${loaded} rows loaded in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  const runs = [
    ["steady, 100 rows/s", { seconds: 5, rowsPerSecond: 100 }],
    ["fast, 1,000 rows/s", { seconds: 3, rowsPerSecond: 1000 }],
  ];
  const panel = '[data-testid="Filas de resultados"]';
  const report = (label, r) =>
    console.log(
      `${label.padEnd(58)} ${String(r.frames).padStart(4)} frames, ${String(r.dropped).padStart(3)} dropped, frame p95 ${fmt(r.p95)}, longest ${fmt(r.worst)}`,
    );
  for (const [label, options] of runs) report(`virtualised list, ${label}`, await scrollFrames(page, panel, options));
  const built = await buildPlainRows(page, loaded);
  console.log(`reference: the same ${loaded} rows laid out at once: painted after ${fmt(built)}`);
  for (const [label, options] of runs) report(`reference: plain rows, ${label}`, await scrollFrames(page, "#plain-rows", options));
} finally {
  await community.stop();
}
