import { useState } from "react";
import { Check, ExternalLink, LoaderCircle, RefreshCw } from "lucide-react";
import { Brand, PageHeader } from "../components/shared";
import { errorText } from "../bridge";
import { accessTexts, needsX11Session, X11_SESSION_NEEDED } from "../logic/text";
import type { AppSnapshot, Capability } from "../types";

type Kind = "macos" | "linux" | "windows";

export function platformKind(platform: string): Kind {
  return platform === "macos" ? "macos" : platform === "linux" ? "linux" : "windows";
}

const KIND_WORD: Record<Kind, string> = { macos: "macOS", linux: "Linux", windows: "Windows" };

const MAC_NAMES: Record<string, string> = {
  inputInjection: "Accessibility",
  inputCapture: "Input Monitoring",
  network: "Local Network",
  screenCapture: "Screen Recording",
};

const DESCRIPTIONS: Record<string, string> = {
  inputInjection: "Control this computer remotely.",
  inputCapture: "Share this keyboard and mouse.",
  network: "Connect to nearby computers.",
  screenCapture: "Share this screen when video is enabled.",
};

export function listedCapabilities(snapshot: AppSnapshot): Capability[] {
  const ids =
    platformKind(snapshot.device.platform) === "windows"
      ? ["network"]
      : ["inputInjection", "inputCapture", "network", "screenCapture"];
  return ids.flatMap((id) => snapshot.capabilities.filter((c) => c.id === id).slice(0, 1));
}

function displayName(kind: Kind, c: Capability): string {
  if (kind === "macos") return MAC_NAMES[c.id] ?? c.label;
  if (kind === "windows" && c.id === "network") return "Windows Firewall";
  return c.label;
}

function stateWord(status: string): string {
  if (status === "checking") return "Checking…";
  if (status === "unavailable") return "Not verified";
  return "Access needed";
}

// On Linux nothing is granted from here: the button reads the checks again.
function buttonText(kind: Kind, c: Capability): string {
  if (kind === "linux") return "Check again";
  if (kind === "windows" && c.id === "network") return "Allow local network";
  return "Open settings";
}

/** The page's own error, else on Linux a permission error the native side reported. */
export function shownError(kind: Kind, own: string | null, lastError: string | null | undefined): string | null {
  if (own) return own;
  if (kind === "linux" && lastError && lastError.startsWith("Linux ") && lastError.includes("permission is required:")) {
    return lastError;
  }
  return null;
}

const REFRESH = "\u0000refresh";

const LINUX_NEEDS = "Corvane needs an X11 session whose X server offers XTEST and XInput 2, and a network.";
const LINUX_FOOTER = "Nothing here opens a desktop dialog: once this desktop offers what a row asks for, check again.";

export function PermissionsPage({
  snapshot,
  locked = false,
  onRequest,
  onRefresh,
}: {
  snapshot: AppSnapshot;
  locked?: boolean;
  onRequest: (capability: Capability) => Promise<void>;
  onRefresh: () => Promise<void>;
}) {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const kind = platformKind(snapshot.device.platform);
  const listed = listedCapabilities(snapshot);
  const ready = listed.filter((c) => c.status === "ready").length;
  const next = listed.find((c) => c.status !== "ready");
  const errorShown = shownError(kind, error, snapshot.runtime.lastError);
  const wayland = kind === "linux" && needsX11Session(snapshot.capabilities);

  const run = async (key: string, action: () => Promise<void>) => {
    setBusy(key);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  return (
    <main className="page permissions-page">
      {locked && <Brand />}
      {locked ? (
        <PageHeader
          title="Set up system access"
          description={kind === "linux" ? LINUX_NEEDS : "Allow access to continue."}
        />
      ) : (
        <PageHeader title="Permissions" />
      )}
      {wayland && (
        <p className="permission-session" role="alert">
          {X11_SESSION_NEEDED}.
        </p>
      )}
      <div className="permissions-progress" aria-live="polite">
        <span>
          {ready} of {listed.length} required permission{listed.length === 1 ? "" : "s"} ready
        </span>
        <span>
          {KIND_WORD[kind]} · {snapshot.device.name}
        </span>
      </div>
      <div className="panel permission-list" aria-label="Required permissions">
        {listed.map((c, i) => {
          const isReady = c.status === "ready";
          return (
            <div key={c.id} className={isReady ? "permission-row is-ready" : "permission-row"}>
              <span className="permission-number">{isReady ? <Check size={13} aria-label="Ready" /> : i + 1}</span>
              <div className="permission-copy">
                <strong>{displayName(kind, c)}</strong>
                <span>{DESCRIPTIONS[c.id]}</span>
                {kind === "linux" && !isReady && <small>{c.detail}</small>}
                {c.status === "unavailable" && <small>{accessTexts(snapshot.device.platform).unavailable}</small>}
              </div>
              <div className="permission-action">
                {isReady ? (
                  <span className="permission-status">Ready</span>
                ) : (
                  <>
                    <span>{stateWord(c.status)}</span>
                    <button
                      type="button"
                      className="quiet-button"
                      disabled={busy !== null}
                      onClick={() => void run(c.id, () => onRequest(c))}
                    >
                      {busy === c.id ? (
                        <LoaderCircle size={13} className="spin" aria-hidden="true" />
                      ) : kind === "linux" ? (
                        <RefreshCw size={13} aria-hidden="true" />
                      ) : (
                        <ExternalLink size={13} aria-hidden="true" />
                      )}
                      {buttonText(kind, c)}
                    </button>
                  </>
                )}
              </div>
            </div>
          );
        })}
      </div>
      <div className="permission-footer">
        {locked && (
          <p>
            {kind === "linux" ? LINUX_FOOTER : "Approve access in system settings, then return here."}
          </p>
        )}
        <button type="button" className="quiet-button" disabled={busy !== null} onClick={() => void run(REFRESH, onRefresh)}>
          <RefreshCw size={13} aria-hidden="true" /> Check again
        </button>
        {next && kind !== "linux" && (
          <button
            type="button"
            className="button button--primary"
            disabled={busy !== null}
            onClick={() => void run(next.id, () => onRequest(next))}
          >
            Set up {kind === "macos" ? (MAC_NAMES[next.id] ?? next.label) : next.label}
          </button>
        )}
      </div>
      {errorShown && (
        <p className="permission-error" role="alert">
          {errorShown}
        </p>
      )}
    </main>
  );
}
