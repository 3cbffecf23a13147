// Small texts shared by several views.
import type { ConnectionPath } from "../types";

export const DEFAULT_RELAY_HOST = "relay.corvane.app";

export function platformLabel(platform: string | null | undefined): string {
  switch (platform) {
    case "macos":
      return "macOS";
    case "windows":
      return "Windows";
    case "linux":
      return "Linux";
    default:
      return "Computer";
  }
}

/**
 * What the native side says under each check a Wayland session cannot pass
 * (the same text as the permission checks' own); a snapshot carrying it
 * comes from a Wayland session.
 */
export const X11_SESSION_NEEDED =
  'Input sharing needs an X11 session: log out and choose "GNOME on Xorg" (or your desktop\'s X11 session) at the login screen';

export function needsX11Session(capabilities: readonly { detail: string }[] | null | undefined): boolean {
  return (capabilities ?? []).some((c) => c.detail === X11_SESSION_NEEDED);
}

/**
 * The texts that send the user to the system's permission settings: macOS's
 * where the platform has them, what this desktop must offer on Linux (there
 * is no privacy pane and no prompt: the Permissions page says what the
 * session lacks, and its buttons check again).
 */
export interface AccessTexts {
  chip: string;
  reminder: string;
  reminderButton: string;
  unavailable: string;
}

export function accessTexts(platform: string | null | undefined, x11SessionNeeded = false): AccessTexts {
  if (platform === "linux") {
    return {
      chip: x11SessionNeeded ? " X11 session needed" : " System access",
      reminder: x11SessionNeeded
        ? `${X11_SESSION_NEEDED}.`
        : "Corvane needs an X11 session whose X server offers the XTEST and XInput 2 extensions.",
      reminderButton: "Check again",
      unavailable: "Check the network connection, then try again.",
    };
  }
  return {
    chip: " Mac access",
    reminder: "Allow Corvane in Privacy & Security.",
    reminderButton: "Open settings",
    unavailable: "Check system settings, then try again.",
  };
}

export function pathLabel(path: ConnectionPath | null | undefined): string | null {
  switch (path) {
    case "lan":
      return "LAN";
    case "relay":
      return "Encrypted relay";
    case "direct-internet":
      return "Direct Internet";
    default:
      return null;
  }
}

/** The host of the relay address, or the default relay host when it has none. */
export function relayHost(relayUrl: string | null | undefined): string {
  try {
    const host = new URL(relayUrl ?? "").hostname;
    return host || DEFAULT_RELAY_HOST;
  } catch {
    return DEFAULT_RELAY_HOST;
  }
}

export function withFullStop(text: string): string {
  const t = text.trim();
  return /[.!?]$/.test(t) ? t : `${t}.`;
}

export interface RelayTextInput {
  inGroup: boolean;
  groupName: string;
  fallbackOn: boolean;
  relayStatus: string;
  relayError: string | null | undefined;
  relayUrl: string | null | undefined;
}

export function fallbackText(i: RelayTextInput): string {
  if (!i.inGroup) return "Join a group on your local network first.";
  const host = relayHost(i.relayUrl);
  const applies = `Applies to every computer in ${i.groupName}.`;
  if (!i.fallbackOn) {
    return `Use ${host} only when the local network cannot reach another computer. ${applies} Computers away from this network pick up the change the next time they share a network with a member.`;
  }
  switch (i.relayStatus) {
    case "connected":
      return `Ready when the local network cannot reach another computer. LAN is always preferred. ${applies}`;
    case "connecting":
      return `Establishing a secure connection to ${host}. ${applies}`;
    case "error": {
      const sentence = i.relayError ?? `Could not reach ${host}. Local network sharing still works.`;
      return `${withFullStop(sentence)} ${applies}`;
    }
    default:
      return `Uses ${host} only when the local network cannot reach another computer. ${applies}`;
  }
}

export function previewText(inGroup: boolean, fallbackOn: boolean, groupName: string): string {
  if (!inGroup) return "Join a group on your local network first.";
  const applies = `Applies to every computer in ${groupName}.`;
  return fallbackOn
    ? `Send and receive encrypted preview video over the relay. ${applies}`
    : `Turn on Internet fallback to send encrypted preview video over the relay. ${applies}`;
}

export const DIRECTIONS = [
  "left",
  "right",
  "top",
  "bottom",
  "top-left",
  "top-right",
  "bottom-left",
  "bottom-right",
] as const;
export type Direction = (typeof DIRECTIONS)[number];

/** Class names are built from a direction only once it is one of the eight. */
export function isDirection(value: unknown): value is Direction {
  return typeof value === "string" && (DIRECTIONS as readonly string[]).includes(value);
}
