// The remote view's fresh-frame loop: frames of the current lease collapse
// into one waiting frame, at most one is decoded at a time into the hidden
// slot, and a frame is shown only when no newer one waits. The host gives the
// two image elements, decodes, shows a slot and schedules animation frames.
import type { VideoFramePayload } from "../types";

export type Slot = 0 | 1;

export interface DecodableImage {
  readonly complete: boolean;
  readonly naturalWidth: number;
}

export interface DecoderHost<I extends DecodableImage> {
  image(slot: Slot): I | null;
  decode(image: I, src: string): Promise<void>;
  show(slot: Slot | null, frameId: number): void;
  clear(): void;
  nextAnimationFrame(run: () => void): void;
}

export class FrameDecoder<I extends DecodableImage> {
  private leaseId: string | null = null;
  private lastShown = 0;
  private shown: Slot | null = null;
  private waiting: VideoFramePayload | null = null;
  // The newest frame that came before any lease was known: the first
  // snapshot's answer can come after the frame replayed to a new page.
  private early: VideoFramePayload | null = null;
  private decoding = false;
  private generation = 0;
  private alive = true;

  constructor(private readonly host: DecoderHost<I>) {}

  get currentLease(): string | null {
    return this.leaseId;
  }

  /** Takes the lease of a snapshot; a different id starts an empty view. Answers whether it changed. */
  setLease(id: string | null): boolean {
    if (id === this.leaseId) return false;
    this.leaseId = id;
    this.reset();
    const early = this.early;
    this.early = null;
    if (early && id !== null) this.take(early);
    return true;
  }

  take(frame: VideoFramePayload): void {
    if (this.leaseId === null) {
      if (!this.early || frame.frameId > this.early.frameId || frame.leaseId !== this.early.leaseId) this.early = frame;
      return;
    }
    if (frame.leaseId !== this.leaseId) return;
    if (frame.frameId <= Math.max(this.lastShown, this.waiting?.frameId ?? 0)) return;
    this.waiting = frame;
    void this.run(this.generation);
  }

  close(): void {
    this.alive = false;
    this.generation += 1;
  }

  // Read through a method: the await above may have replaced it.
  private waitingFrame(): VideoFramePayload | null {
    return this.waiting;
  }

  private reset(): void {
    this.generation += 1;
    this.lastShown = 0;
    this.waiting = null;
    this.shown = null;
    this.host.show(null, 0);
    this.host.clear();
  }

  private async run(generation: number): Promise<void> {
    if (this.decoding) return;
    this.decoding = true;
    try {
      while (this.alive && generation === this.generation) {
        const frame = this.waiting;
        this.waiting = null;
        if (!frame || frame.leaseId !== this.leaseId) break;
        const target: Slot = this.shown === 0 ? 1 : 0;
        const image = this.host.image(target);
        if (!image) {
          // Not mounted yet: keep the frame for the next turn.
          this.waiting = frame;
          break;
        }
        let decoded = true;
        try {
          await this.host.decode(image, `data:image/jpeg;base64,${frame.jpegBase64}`);
        } catch {
          decoded = image.complete && image.naturalWidth > 0;
        }
        if (!this.alive || generation !== this.generation || frame.leaseId !== this.leaseId) break;
        if (!decoded) continue;
        const newer = this.waitingFrame();
        if (newer && newer.frameId > frame.frameId) continue;
        this.lastShown = frame.frameId;
        this.shown = target;
        this.host.show(target, frame.frameId);
      }
    } finally {
      this.decoding = false;
      // Restarting at once could spin while an image element is missing;
      // the next animation frame gives the page a chance to mount it.
      if (this.alive && this.waitingFrame() && generation === this.generation) {
        this.host.nextAnimationFrame(() => {
          if (generation === this.generation) void this.run(generation);
        });
      }
    }
  }
}
