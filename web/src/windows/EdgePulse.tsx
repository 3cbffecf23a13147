// The edge-pulse overlay: draws the last pulse event for its own duration.
import { useEffect, useRef, useState } from "react";
import { Clipboard, Image, Type } from "lucide-react";
import * as bridge from "../bridge";
import { previewClipboardPulse } from "../preview";
import { isDirection, type Direction } from "../logic/text";
import type { ClipboardPulsePayload, ConnectionPulsePayload } from "../types";

export const CLIPBOARD_PULSE_MS = 1100;
export const CONNECTION_PULSE_MS = 700;

type Pulse =
  | { kind: "clipboard"; payload: ClipboardPulsePayload; direction: Direction; seq: number }
  | { kind: "connection"; payload: ConnectionPulsePayload; direction: Direction; seq: number };

function initialPulse(): Pulse | null {
  if (bridge.insideShell()) return null;
  return { kind: "clipboard", payload: previewClipboardPulse, direction: "right", seq: 0 };
}

function FormatSign({ formats }: { formats: string[] }) {
  const list = Array.isArray(formats) ? formats.filter((f): f is string => typeof f === "string") : [];
  if (list.some((f) => f.includes("image"))) return <Image size={15} aria-hidden="true" />;
  if (list.some((f) => f.includes("html") || f.includes("rtf"))) return <Type size={15} aria-hidden="true" />;
  return <Clipboard size={15} aria-hidden="true" />;
}

export function EdgePulse() {
  const [pulse, setPulse] = useState<Pulse | null>(initialPulse);
  const seq = useRef(pulse?.seq ?? -1);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    const root = document.documentElement;
    root.classList.add("clipboard-pulse-window");
    document.body.classList.add("clipboard-pulse-window");
    let alive = true;
    const unlisteners: bridge.Unlisten[] = [];

    const take = (next: Omit<Pulse, "seq">, ms: number) => {
      if (timer.current) clearTimeout(timer.current);
      seq.current += 1;
      setPulse({ ...next, seq: seq.current } as Pulse);
      timer.current = setTimeout(() => {
        timer.current = null;
        setPulse(null);
      }, ms);
    };

    void Promise.all([
      bridge.subscribe("clipboardPulse", (payload) => {
        if (payload && isDirection(payload.direction)) {
          take({ kind: "clipboard", payload, direction: payload.direction }, CLIPBOARD_PULSE_MS);
        }
      }),
      bridge.subscribe("connectionPulse", (payload) => {
        if (payload && isDirection(payload.direction)) {
          take({ kind: "connection", payload, direction: payload.direction }, CONNECTION_PULSE_MS);
        }
      }),
    ]).then((list) => {
      if (!alive) {
        list.forEach((u) => u());
        return;
      }
      unlisteners.push(...list);
      root.classList.add("edge-pulse-ready");
      void bridge.edgePulseReady().catch(() => undefined);
    });

    return () => {
      alive = false;
      if (timer.current) clearTimeout(timer.current);
      unlisteners.forEach((u) => u());
      root.classList.remove("edge-pulse-ready", "clipboard-pulse-window");
      document.body.classList.remove("clipboard-pulse-window");
    };
  }, []);

  if (!pulse) return null;
  if (pulse.kind === "clipboard") {
    return (
      <div key={pulse.seq} className={`clipboard-pulse clipboard-pulse--${pulse.direction}`} aria-live="polite">
        <div className="clipboard-pulse__edge" />
        <div className="clipboard-pulse__notice">
          <FormatSign formats={pulse.payload.formats} />
          <span>
            Clipboard from <strong>{pulse.payload.originName}</strong>
          </span>
        </div>
      </div>
    );
  }
  return (
    <div
      key={pulse.seq}
      className={`connection-pulse connection-pulse--${pulse.direction}`}
      data-peer-name={pulse.payload.peerName}
      aria-hidden="true"
    >
      {pulse.direction.split("-").map((part) => (
        <div key={part} className={`connection-pulse__edge connection-pulse__edge--${part}`} />
      ))}
    </div>
  );
}
