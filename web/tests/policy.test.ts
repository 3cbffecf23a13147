import { describe, expect, it } from "vitest";
import { nextInternetPolicy } from "../src/logic/policy";

const on = { fallbackEnabled: true, videoEnabled: true, updatedAtMs: 5_000, updatedBy: "other" };

describe("Internet policy changed locally", () => {
  it.each([
    { what: "no policy, fallback on", current: null, patch: { internetFallbackEnabled: true }, fallback: true, video: false },
    { what: "no policy, video alone stays off", current: null, patch: { internetVideoEnabled: true }, fallback: false, video: false },
    { what: "fallback off turns video off", current: on, patch: { internetFallbackEnabled: false }, fallback: false, video: false },
    { what: "video off keeps fallback", current: on, patch: { internetVideoEnabled: false }, fallback: true, video: false },
    { what: "an empty patch keeps both", current: on, patch: {}, fallback: true, video: true },
  ])("$what", ({ current, patch, fallback, video }) => {
    const p = nextInternetPolicy(current, patch, "me", 9_000);
    expect([p.fallbackEnabled, p.videoEnabled, p.updatedBy]).toEqual([fallback, video, "me"]);
  });

  it("never moves the time back, even with a clock behind the stored one", () => {
    expect(nextInternetPolicy(on, {}, "me", 9_000).updatedAtMs).toBe(9_000);
    expect(nextInternetPolicy(on, {}, "me", 1_000).updatedAtMs).toBe(5_001);
    expect(nextInternetPolicy(null, {}, "me", 0).updatedAtMs).toBe(1);
  });
});
