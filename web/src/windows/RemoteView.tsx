// The remote-view window: the freshest frame of the active lease, the
// viewed computer's pointer over it, a header and a footer. Passive: it sends
// no command.
import { useEffect, useRef, useState } from "react";
import { Eye, Monitor, Radio } from "lucide-react";
import * as bridge from "../bridge";
import { Brand } from "../components/shared";
import { FrameDecoder, type Slot } from "../logic/frameDecoder";
import type { CursorPayload, VideoLease } from "../types";

const POINTER_PATH = "M2 1.8v23.5l6.2-5.6 4.1 8.7 4-1.9-4.1-8.5 8.2-.9L2 1.8Z";
// The shadows are drawn inside the pointer's own box, with room around the
// arrow: a shadow painted outside its element's box is not repainted when the
// element moves, and a real webview then leaves a trail of old shadows.
const POINTER_MARGIN = 14;
const POINTER_BOX = {
  width: 24 + 2 * POINTER_MARGIN,
  height: 30 + 2 * POINTER_MARGIN,
  viewBox: `${-POINTER_MARGIN} ${-POINTER_MARGIN} ${24 + 2 * POINTER_MARGIN} ${30 + 2 * POINTER_MARGIN}`,
  region: { x: -POINTER_MARGIN, y: -POINTER_MARGIN, width: 24 + 2 * POINTER_MARGIN, height: 30 + 2 * POINTER_MARGIN },
};

export function rateText(fps: number): string {
  return fps !== 0 ? `${Math.round(fps)} fps` : "Live";
}

export function RemoteView() {
  const [lease, setLease] = useState<VideoLease | null>(null);
  const [pointer, setPointer] = useState<CursorPayload | null>(null);
  const [shown, setShown] = useState<Slot | null>(null);
  const images = useRef<[HTMLImageElement | null, HTMLImageElement | null]>([null, null]);
  const decoder = useRef<FrameDecoder<HTMLImageElement> | null>(null);
  if (!decoder.current) {
    decoder.current = new FrameDecoder<HTMLImageElement>({
      image: (slot) => images.current[slot],
      decode: async (image, src) => {
        image.src = src;
        await image.decode();
      },
      show: (slot) => setShown(slot),
      clear: () => images.current.forEach((img) => img?.removeAttribute("src")),
      nextAnimationFrame: (run) => requestAnimationFrame(run),
    });
  }

  useEffect(() => {
    const d = decoder.current!;
    let alive = true;
    const takeLease = (next: VideoLease | null | undefined) => {
      if (!alive) return;
      if (d.setLease(next?.id ?? null)) setPointer(null);
      setLease(next ?? null);
    };
    const unlisteners: bridge.Unlisten[] = [];
    const keep = (p: Promise<bridge.Unlisten>) =>
      p.then((u) => {
        if (alive) unlisteners.push(u);
        else u();
      });

    bridge.getSnapshot().then(
      (s) => takeLease(s.runtime?.videoLease),
      () => undefined,
    );
    void keep(bridge.subscribe("snapshot", (s) => takeLease(s.runtime?.videoLease)));
    void keep(bridge.subscribe("videoFrame", (frame) => d.take(frame)));
    void keep(
      bridge.subscribe("cursor", (c) => {
        if (alive && c.leaseId === d.currentLease) setPointer(c);
      }),
    );
    return () => {
      alive = false;
      d.close();
      unlisteners.forEach((u) => u());
    };
  }, []);

  const fullscreen = lease?.fullscreen ?? false;
  const visiblePointer = pointer?.visible ? pointer : null;
  const classes = ["pip-view"];
  if (fullscreen) classes.push("is-fullscreen");
  if (visiblePointer && visiblePointer.y <= 0.14) classes.push("hide-top-overlay");
  if (visiblePointer && visiblePointer.y >= 0.86) classes.push("hide-bottom-overlay");
  const alt = `Live view of ${lease?.targetName || "remote computer"}`;
  const latency = lease?.latencyMs;

  return (
    // One landmark holds it all, the waiting text included.
    <main className={classes.join(" ")}>
      {([0, 1] as const).map((slot) => (
        <img
          key={slot}
          ref={(el) => {
            images.current[slot] = el;
          }}
          className={shown === slot ? "pip-view__frame is-visible" : "pip-view__frame"}
          alt={alt}
          aria-hidden={shown === slot ? undefined : true}
          draggable={false}
        />
      ))}
      {shown === null && (
        <div className="pip-view__waiting">
          <span className="pip-view__waiting-orb">
            <Monitor size={22} aria-hidden="true" />
          </span>
          <strong>Opening remote view</strong>
          <small>Waiting for the freshest frame…</small>
        </div>
      )}
      <div className="pip-view__shade pip-view__shade--top" />
      <div className="pip-view__shade pip-view__shade--bottom" />
      {visiblePointer && shown !== null && (
        <svg
          className="pip-cursor"
          width={POINTER_BOX.width}
          height={POINTER_BOX.height}
          viewBox={POINTER_BOX.viewBox}
          aria-hidden="true"
          style={{ left: `${visiblePointer.x * 100}%`, top: `${visiblePointer.y * 100}%` }}
        >
          <defs>
            <filter id="pip-cursor-shadow" filterUnits="userSpaceOnUse" {...POINTER_BOX.region}>
              <feDropShadow dx="0" dy="2" stdDeviation="1.5" floodColor="#000" floodOpacity="0.8" />
              <feDropShadow dx="0" dy="0" stdDeviation="3.5" floodColor="#41c8f5" floodOpacity="0.8" />
            </filter>
          </defs>
          <path d={POINTER_PATH} filter="url(#pip-cursor-shadow)" />
        </svg>
      )}
      <header className="pip-view__header">
        <Brand compact />
        <div>
          <small>
            <Radio size={10} aria-hidden="true" /> LIVE
          </small>
          <strong>{lease?.targetName || "Remote computer"}</strong>
        </div>
      </header>
      <footer className="pip-view__footer">
        <Eye size={11} aria-hidden="true" />
        <span>Fresh-frame mode</span>
        <i />
        <span>{rateText(lease?.fps ?? 0)}</span>
        {typeof latency === "number" && (
          <>
            <i />
            <span>{latency} ms</span>
          </>
        )}
      </footer>
    </main>
  );
}
