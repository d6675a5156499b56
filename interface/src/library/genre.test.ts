import { describe, expect, it } from "vitest";
import { guessGenreFromPath } from "./genre";

describe("guessGenreFromPath", () => {
  it.each([
    ["Música_Típica/Perico-Ripiao/x.mp3", "Música Típica"],
    ["Deep House/track.mp3", "House"],
    ["Deep_House/track.mp3", null], // the underscore leaves no boundary before "house"
    ["Sets/2024/track.mp3", null],
    ["Música/Tech-House/x.mp3", "Tech House"],
    ["AFRO_HOUSE/x.wav", "Afro House"], // underscores join the two words of a pattern
    ["latinhouse/x.mp3", "Latin House"], // an empty run between the words
    ["Afro House y Salsa/x.mp3", "Afro House"], // the first rule that matches decides
    ["Salsa Brava/House/x.mp3", "Salsa"],
    ["REGGAETÓN/x.mp3", "Reggaetón"],
    ["Tipica/x.mp3", "Música Típica"],
    ["Perico  ripiao/x.mp3", "Música Típica"],
    ["Merengues/x.mp3", null], // no boundary after the word
    ["housemusic/x.mp3", null],
    ["x/dembow-2024.mp3", "Dembow"],
    ["bachata.flac", "Bachata"],
    ["Guaracha 1.mp3", "Guaracha"],
    ["", null],
  ])("%s → %s", (path, genre) => {
    expect(guessGenreFromPath(path)).toBe(genre);
  });
});
