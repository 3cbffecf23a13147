import { describe, expect, it } from "vitest";
import { EXPIRED, followPending, NOTHING_SHOWN, refused, type ApprovalState } from "../src/logic/approval";
import type { JoinRequest } from "../src/types";

const NOW = Date.parse("2026-03-01T12:00:00.000Z");
const request = (id: string, expiresInMs: number): JoinRequest => ({
  id,
  fromDevice: { id: `dev-${id}`, name: id, platform: "linux" },
  expiresAt: new Date(NOW + expiresInMs).toISOString(),
});
const live = request("live", 30_000);
const ran = request("ran", 0);
const other = request("other", 45_000);
const shown = (r: JoinRequest, notice: string | null = null, over = false): ApprovalState => ({ request: r, notice, over });

describe("the approval window following the view state", () => {
  it.each([
    ["keeps its request while it is pending, with its notice", shown(live, "refused"), [other, live], shown(live, "refused")],
    ["takes the first pending request when it shows none", NOTHING_SHOWN, [other, live], shown(other)],
    ["stays empty when none is pending", NOTHING_SHOWN, [], NOTHING_SHOWN],
    ["moves on to the next request when its own has gone", shown(live, "refused"), [other], shown(other)],
    ["says an expired request has gone", shown(ran), [], shown(ran, EXPIRED, true)],
    ["closes when its request went before its time (answered elsewhere)", shown(live), [], "close"],
    ["keeps saying why once over", shown(ran, EXPIRED, true), [], shown(ran, EXPIRED, true)],
    ["leaves an over request for a new one", shown(ran, EXPIRED, true), [other], shown(other)],
  ] as const)("%s", (_, state, pending, expected) => {
    expect(followPending(state, [...pending], NOW)).toEqual(expected);
  });

  it("shows a refusal's text, and an expiry leaves only closing", () => {
    expect(refused(shown(live), "could not reach Guest PC")).toEqual(shown(live, "could not reach Guest PC"));
    expect(refused(shown(live, "earlier"), EXPIRED)).toEqual(shown(live, EXPIRED, true));
    expect(refused(NOTHING_SHOWN, EXPIRED)).toEqual(NOTHING_SHOWN);
  });
});
