// The community genre a file's path suggests, from words in its folder or file names.

// A "+" in a pattern stands for any run, possibly empty, of white space, underscores or hyphens.
const rules: Array<[string[], string]> = [
  [["afro+house"], "Afro House"],
  [["latin+house"], "Latin House"],
  [["tech+house"], "Tech House"],
  [["musica+tipica", "tipica", "perico+ripiao"], "Música Típica"],
  [["reggaeton"], "Reggaetón"],
  [["merengue"], "Merengue"],
  [["bachata"], "Bachata"],
  [["dembow"], "Dembow"],
  [["guaracha"], "Guaracha"],
  [["salsa"], "Salsa"],
  [["house"], "House"],
];

// `\b` without the `u`/`i` flags is exactly the boundary between [A-Za-z0-9_] and anything else.
const compiled: Array<[RegExp, string]> = rules.map(([patterns, genre]) => [
  new RegExp(patterns.map((p) => `\\b${p.split("+").join("[\\s_-]*")}\\b`).join("|")),
  genre,
]);

export function guessGenreFromPath(path: string): string | null {
  const text = path.normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
  for (const [pattern, genre] of compiled) if (pattern.test(text)) return genre;
  return null;
}
