// Measurements of the search screen in a member's page, shared by the discovery benchmark
// (bench/discovery) and the journey's smoke run. Times are taken inside the page: a
// moment counts as painted once a frame has been produced after the change (a timer queued
// from the next animation frame runs after that frame's paint).

const PANEL = '[data-testid="Filas de resultados"]';

// Milliseconds from pressing Enter in the search field to the first result row painted.
export async function timeFirstRows(page, text) {
  // An idle list first, so the first row that appears belongs to this search.
  await page.getByRole("tab", { name: "Todos los archivos" }).click();
  await page.getByText("La red espera tu búsqueda").waitFor();
  const input = page.getByLabel("Buscar en toda la red");
  await input.fill(text);
  const painted = page.evaluate(
    ({ panel }) => {
      const paint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      return new Promise((resolve, reject) => {
        let start = null;
        const field = document.getElementById("track-search-input");
        field.addEventListener("keydown", (e) => e.key === "Enter" && (start = performance.now()), { capture: true, once: true });
        const seen = () => document.querySelector(`${panel} .result-row`);
        const observer = new MutationObserver(() => {
          if (start === null || !seen()) return;
          observer.disconnect();
          paint().then(() => resolve(performance.now() - start));
        });
        observer.observe(document.body, { subtree: true, childList: true });
        setTimeout(() => (observer.disconnect(), reject(new Error(`no rows for "${field.value}"`))), 30000);
      });
    },
    { panel: PANEL },
  );
  await input.press("Enter");
  return painted;
}

// Milliseconds from scrolling the list to its end to the next page's rows painted; null when
// the search has no more pages.
export async function timeNextPage(page) {
  return page.evaluate(
    ({ panel }) => {
      const paint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const table = document.querySelector(".results-table");
      const rows = () => Number(table.getAttribute("aria-rowcount"));
      const badge = document.querySelector(".count-badge").textContent;
      if (!badge.includes("continúa bajando")) return null;
      const before = rows();
      const box = document.querySelector(panel);
      return new Promise((resolve, reject) => {
        const observer = new MutationObserver(() => {
          if (rows() <= before) return;
          observer.disconnect();
          paint().then(() => resolve(performance.now() - start));
        });
        observer.observe(table, { attributes: true, attributeFilter: ["aria-rowcount"] });
        const start = performance.now();
        box.scrollTop = box.scrollHeight;
        setTimeout(() => (observer.disconnect(), reject(new Error("no next page"))), 30000);
      });
    },
    { panel: PANEL },
  );
}

// Scrolls `selector` down for `seconds` at `rowsPerSecond` rows of `rowHeight` px, one step per
// animation frame, and reports the frames: count, dropped (a frame that took longer than one
// 60 Hz interval counts the intervals it missed), the 95th percentile and the longest.
export async function scrollFrames(page, selector, { seconds, rowsPerSecond, rowHeight = 58 }) {
  return page.evaluate(
    ({ selector, seconds, speed }) =>
      new Promise((resolve) => {
        const box = document.querySelector(selector);
        box.scrollTop = 0;
        const gaps = [];
        let last = null;
        let first = null;
        const step = (now) => {
          if (last !== null) {
            gaps.push(now - last);
            box.scrollTop += (speed * (now - last)) / 1000;
          }
          last = now;
          first ??= now;
          if (now - first < seconds * 1000) requestAnimationFrame(step);
          else {
            const interval = 1000 / 60;
            const sorted = [...gaps].sort((a, b) => a - b);
            const dropped = gaps.reduce((sum, gap) => sum + Math.max(0, Math.round(gap / interval) - 1), 0);
            resolve({
              frames: gaps.length,
              dropped,
              p95: sorted[Math.floor(sorted.length * 0.95)],
              worst: sorted[sorted.length - 1],
              scrolled: box.scrollTop,
            });
          }
        };
        requestAnimationFrame(step);
      }),
    { selector, seconds, speed: rowsPerSecond * rowHeight },
  );
}

// The reference: `count` copies of one rendered result row laid out all at once, without
// virtualisation, in a box of the results panel's size. Answers the milliseconds until they
// were painted; the box can then be scrolled with `scrollFrames(page, "#plain-rows", …)`.
export async function buildPlainRows(page, count) {
  return page.evaluate(
    ({ panel, count }) => {
      const paint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const source = document.querySelector(`${panel} .result-row`);
      const real = document.querySelector(panel);
      const box = document.createElement("div");
      box.id = "plain-rows";
      box.className = "results-panel";
      box.style.cssText = `position:fixed;left:0;top:0;width:${real.clientWidth}px;height:${real.clientHeight}px;z-index:99;background:var(--panel)`;
      const start = performance.now();
      const rows = document.createDocumentFragment();
      for (let i = 0; i < count; i++) {
        const row = source.cloneNode(true);
        row.style.cssText = "position:relative;transform:none;height:58px";
        rows.append(row);
      }
      box.append(rows);
      document.body.append(box);
      return paint().then(() => performance.now() - start);
    },
    { panel: PANEL, count },
  );
}

// Loads rows into the current search until at least `wanted` are in the list (a directory
// reload starts the search again; loading simply goes on).
export async function loadRows(page, wanted, timeoutMs = 300000) {
  const started = Date.now();
  for (;;) {
    const rows = Number(await page.locator(".results-table").getAttribute("aria-rowcount")) - 1;
    if (rows >= wanted) return rows;
    if (Date.now() - started > timeoutMs) throw new Error(`only ${rows} rows loaded`);
    if ((await page.locator(".count-badge").textContent()).endsWith(" resultados")) throw new Error(`the search ends at ${rows} rows`);
    await timeNextPage(page).catch(() => null);
  }
}

export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}
