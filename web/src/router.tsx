// Picks the root view by the window the page runs in.
import { getSnapshot, insideShell } from "./bridge";
import { AppFrame } from "./main/AppFrame";
import type { AppSnapshot } from "./types";
import { ApprovalWindow } from "./windows/ApprovalWindow";
import { EdgePulse } from "./windows/EdgePulse";
import { RemoteView } from "./windows/RemoteView";

export function rootView(name: string, first?: AppSnapshot) {
  switch (name) {
    case "approval":
      return <ApprovalWindow />;
    case "clipboard-pulse":
      return <EdgePulse />;
    case "pip":
      return <RemoteView />;
    default:
      return <AppFrame first={first} />;
  }
}

/** How long the first frame waits for the core's first answer. */
export const FIRST_SNAPSHOT_WAIT_MS = 200;

/**
 * The root view to draw first. Inside the shell the main window's holds the
 * core's snapshot, asked for before anything is drawn: its page is made anew
 * each time the window opens, and so paints once, with what it shows, rather
 * than its loading view first and then everything again. An answer that is
 * late or fails leaves the loading view to wait for it, as before.
 */
export async function firstView(name: string, waitMs = FIRST_SNAPSHOT_WAIT_MS) {
  const view = rootView(name);
  if (!insideShell() || view.type !== AppFrame) return view;
  const answered = getSnapshot().catch(() => undefined);
  const late = new Promise<undefined>((resolve) => setTimeout(() => resolve(undefined), waitMs));
  return rootView(name, await Promise.race([answered, late]));
}
