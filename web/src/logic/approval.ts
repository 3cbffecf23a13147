// What the approval window shows as the view state changes under it: the
// request it shows while that is pending, the next one when it has gone and
// others wait, why it has gone once it expired, and nothing (the window
// closes) when it was answered or dropped elsewhere.
import type { JoinRequest } from "../types";

export const EXPIRED = "This request has expired";

export interface ApprovalState {
  request: JoinRequest | null;
  /** A refused answer's text, or why the request can no longer be answered. */
  notice: string | null;
  /** The request can no longer be answered: only closing is left. */
  over: boolean;
}

export const NOTHING_SHOWN: ApprovalState = { request: null, notice: null, over: false };

/** The milliseconds until the request expires (0 once it has), or none without a readable expiry. */
export function msUntilExpiry(request: JoinRequest, nowMs: number): number | null {
  const at = request.expiresAt ? Date.parse(request.expiresAt) : NaN;
  return Number.isNaN(at) ? null : Math.max(0, at - nowMs);
}

export const expiredState = (request: JoinRequest): ApprovalState => ({ request, notice: EXPIRED, over: true });

/** The state once a view state lists `pending`; "close" when the window has nothing left to show. */
export function followPending(state: ApprovalState, pending: JoinRequest[], nowMs: number): ApprovalState | "close" {
  const { request } = state;
  if (request && pending.some((r) => r.id === request.id)) return state;
  if (pending.length > 0) return { request: pending[0], notice: null, over: false };
  if (!request || state.over) return state;
  return msUntilExpiry(request, nowMs) === 0 ? expiredState(request) : "close";
}

/** The state after the core refused an answer with `text`. */
export function refused(state: ApprovalState, text: string): ApprovalState {
  if (!state.request) return state;
  return text === EXPIRED ? expiredState(state.request) : { ...state, notice: text };
}
