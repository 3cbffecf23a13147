// Picks the root view by the window the page runs in.
import { AppFrame } from "./main/AppFrame";
import { ApprovalWindow } from "./windows/ApprovalWindow";
import { EdgePulse } from "./windows/EdgePulse";
import { RemoteView } from "./windows/RemoteView";

export function rootView(name: string) {
  switch (name) {
    case "approval":
      return <ApprovalWindow />;
    case "clipboard-pulse":
      return <EdgePulse />;
    case "pip":
      return <RemoteView />;
    default:
      return <AppFrame />;
  }
}
