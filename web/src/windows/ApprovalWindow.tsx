// The approval window's page: the first pending request, kept in step with
// the view state (see logic/approval); answered once, the window closes
// itself after a success and shows a refusal's text.
import { useCallback, useEffect, useRef, useState } from "react";
import * as bridge from "../bridge";
import { errorText } from "../bridge";
import { ApprovalDialog } from "../dialogs/Dialogs";
import {
  expiredState,
  followPending,
  msUntilExpiry,
  NOTHING_SHOWN,
  refused,
  type ApprovalState,
} from "../logic/approval";
import type { AppSnapshot } from "../types";

export function ApprovalWindow({ close = () => window.close() }: { close?: () => void }) {
  const [state, setShown] = useState<ApprovalState>(NOTHING_SHOWN);
  const stateRef = useRef(state);
  const closeRef = useRef(close);
  closeRef.current = close;
  const setState = useCallback((next: ApprovalState) => {
    stateRef.current = next;
    setShown(next);
  }, []);

  useEffect(() => {
    document.documentElement.classList.add("approval-window-root");
    let alive = true;
    let unlisten: bridge.Unlisten | null = null;
    const follow = (snapshot: AppSnapshot) => {
      if (!alive) return;
      const next = followPending(stateRef.current, snapshot.pendingRequests ?? [], Date.now());
      if (next === "close") closeRef.current();
      else setState(next);
    };
    bridge.getSnapshot().then(
      (snapshot) => {
        if (!alive) return;
        const sample = bridge.sampleJoinRequest();
        if (sample && !(snapshot.pendingRequests ?? []).length) setState({ ...NOTHING_SHOWN, request: sample });
        else follow(snapshot);
      },
      () => undefined,
    );
    void bridge.subscribe("snapshot", follow).then((u) => {
      if (alive) unlisten = u;
      else u();
    });
    return () => {
      alive = false;
      unlisten?.();
      document.documentElement.classList.remove("approval-window-root");
    };
  }, [setState]);

  // The request runs out while shown, whether or not a snapshot says so.
  const { request, over } = state;
  useEffect(() => {
    if (!request || over) return;
    const left = msUntilExpiry(request, Date.now());
    if (left === null) return;
    const timer = setTimeout(() => {
      if (stateRef.current.request === request) setState(expiredState(request));
    }, left);
    return () => clearTimeout(timer);
  }, [request, over, setState]);

  const answer = async (approved: boolean) => {
    if (!request || over) return;
    try {
      await bridge.respondToJoin(request.id, approved);
      closeRef.current();
    } catch (e) {
      if (stateRef.current.request === request) setState(refused(stateRef.current, errorText(e)));
    }
  };

  return (
    <div className="approval-window">
      <ApprovalDialog
        request={request}
        floating
        notice={state.notice}
        onApprove={() => void answer(true)}
        onDeny={() => void answer(false)}
        onClose={over ? () => closeRef.current() : undefined}
        onDismiss={() => closeRef.current()}
      />
    </div>
  );
}
