import { describe, expect, it } from "vitest";
import { photoContentType, photoExtension, photoObjectPath } from "./photo";

describe("profile photo object", () => {
  it.each([
    ["/fotos/Retrato.PNG", "png", "image/png"],
    ["/fotos/retrato.jpeg", "jpeg", "image/jpeg"],
    ["/fotos/retrato.webp", "webp", "image/webp"],
    ["/fotos/mi.foto.JPG", "jpg", "image/jpeg"],
    ["/fotos/retrato.", "jpg", "image/jpeg"], // nothing after the dot
    ["/fotos.2024/retrato", "jpg", "image/jpeg"], // a dot in a folder name is not an extension
  ])("%s → .%s sent as %s", (chosen, extension, type) => {
    expect(photoExtension(chosen)).toBe(extension);
    expect(photoContentType(photoExtension(chosen))).toBe(type);
  });

  it("lives under the member's folder, named by the time", () => {
    expect(photoObjectPath("u-1", "/x/Yo.PNG", 1700000000123)).toBe("u-1/profile-1700000000123.png");
  });
});
