// The approval window's page: the first pending request as it was when the
// window opened, answered once; the window closes itself after a success.
import { useEffect, useState } from "react";
import * as bridge from "../bridge";
import { ApprovalDialog } from "../dialogs/Dialogs";
import type { JoinRequest } from "../types";

export function ApprovalWindow({ close = () => window.close() }: { close?: () => void }) {
  const [request, setRequest] = useState<JoinRequest | null>(null);

  useEffect(() => {
    document.documentElement.classList.add("approval-window-root");
    let alive = true;
    bridge.getSnapshot().then(
      (snapshot) => {
        if (alive) setRequest((snapshot.pendingRequests ?? [])[0] ?? bridge.sampleJoinRequest());
      },
      () => undefined,
    );
    return () => {
      alive = false;
      document.documentElement.classList.remove("approval-window-root");
    };
  }, []);

  const answer = async (approved: boolean) => {
    if (!request) return;
    try {
      await bridge.respondToJoin(request.id, approved);
      close();
    } catch {
      // The window stays for another try; the native side closes it when the request is gone.
    }
  };

  return (
    <div className="approval-window">
      <ApprovalDialog request={request} floating onApprove={() => void answer(true)} onDeny={() => void answer(false)} />
    </div>
  );
}
