import { describe, expect, it } from "vitest";
import { subscriptionText } from "./ProfileScreen";

describe("the profile's access line", () => {
  it.each([
    ["a permanent account", "2099-12-31T23:59:59Z", "permanente"],
    ["a dated one, in Spanish day order", "2027-03-01T12:00:00Z", "hasta 01/03/2027"],
    ["none", null, "sin periodo activo"],
  ])("%s", (_case, expires, text) => expect(subscriptionText(expires)).toBe(text));
});
