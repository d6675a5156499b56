import { describe, expect, it } from "vitest";
import { isOwnPhotoUrl, photoContentType, photoExtension, photoObjectPath } from "./photo";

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

  it.each([
    ["http://127.0.0.1:54321/storage/v1/object/sign/profile-photos/u-1/profile-1.png?token=a.b", true],
    ["http://127.0.0.1:54321/storage/v1/object/sign/profile-photos/u-2/profile-1.png?token=a.b", false], // another member's
    ["http://127.0.0.1:8787/storage/v1/object/sign/profile-photos/u-1/profile-1.png", false], // another port
    ["http://169.254.169.254/latest/meta-data", false],
    ["http://127.0.0.1:54321/storage/v1/object/sign/profile-photos/u-1/../u-2/p.png", false],
    ["no es una dirección", false],
  ])("%s is the member's own photo: %s", (address, own) => {
    expect(isOwnPhotoUrl(address, "http://127.0.0.1:54321", "u-1")).toBe(own);
  });
});
