// The community's genre list, in its order (the search filter and the chart buttons).
export const COMMUNITY_GENRES = [
  "Merengue",
  "Salsa",
  "Bachata",
  "Típico",
  "Dembow",
  "Guaracha",
  "House",
  "Reggaetón",
  "Latin House",
  "Afro House",
  "Tech House",
] as const;
