import { describe, expect, it } from "vitest";
import { FrameDecoder, type DecoderHost, type Slot } from "../src/logic/frameDecoder";

interface FakeImage {
  complete: boolean;
  naturalWidth: number;
  src?: string;
}

/** Decodes only when the test says so; records what is shown. */
function harness() {
  const images: [FakeImage | null, FakeImage | null] = [{ complete: false, naturalWidth: 0 }, { complete: false, naturalWidth: 0 }];
  const pending: { src: string; resolve: () => void; reject: () => void }[] = [];
  const shown: (number | null)[] = [];
  const frames: (() => void)[] = [];
  let imageLookups = 0;
  const host: DecoderHost<FakeImage> = {
    image: (slot: Slot) => {
      imageLookups += 1;
      return images[slot];
    },
    decode: (image, src) =>
      new Promise<void>((resolve, reject) => {
        image.src = src;
        pending.push({ src, resolve, reject });
      }),
    show: (slot, frameId) => shown.push(slot === null ? null : frameId),
    clear: () => images.forEach((i) => i && delete i.src),
    nextAnimationFrame: (run) => frames.push(run),
  };
  const decoder = new FrameDecoder(host);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const finish = async (ok = true) => {
    const p = pending.shift()!;
    if (ok) p.resolve();
    else p.reject();
    await settle();
    return p.src;
  };
  const frame = (leaseId: string, frameId: number) => ({ leaseId, frameId, jpegBase64: `f${frameId}` });
  const shownFrames = () => shown.filter((s) => s !== null);
  return { decoder, images, pending, frames, finish, frame, shownFrames, lookups: () => imageLookups, settle };
}

describe("fresh-frame decoding", () => {
  it("collapses frames that arrive while one decodes into the newest, and drops late ones", async () => {
    const h = harness();
    h.decoder.setLease("L");
    h.decoder.take(h.frame("L", 4));
    for (const id of [5, 6, 7]) h.decoder.take(h.frame("L", id));
    expect(await h.finish()).toBe("data:image/jpeg;base64,f4");
    expect(await h.finish()).toBe("data:image/jpeg;base64,f7");
    h.decoder.take(h.frame("L", 6));
    h.decoder.take(h.frame("L", 7));
    h.decoder.take(h.frame("other", 9));
    expect(h.pending).toHaveLength(0);
    // 4 finished while 7 waited, so only 7 reached the screen.
    expect(h.shownFrames()).toEqual([7]);
  });

  it("keeps the newest frame that came before the lease was known, for that lease only", async () => {
    const cases = [
      { name: "same lease", frames: [["L", 2], ["L", 3]], lease: "L", shown: [3] },
      { name: "another lease", frames: [["old", 5]], lease: "L", shown: [] },
      { name: "no lease after all", frames: [["L", 2]], lease: null, shown: [] },
    ] as const;
    for (const c of cases) {
      const h = harness();
      for (const [lease, id] of c.frames) h.decoder.take(h.frame(lease, id));
      expect(h.pending, c.name).toHaveLength(0);
      h.decoder.setLease(c.lease);
      while (h.pending.length > 0) await h.finish();
      expect(h.shownFrames(), c.name).toEqual(c.shown);
    }
  });

  it("does not show a frame when a newer one arrived during its decoding", async () => {
    const h = harness();
    h.decoder.setLease("L");
    h.decoder.take(h.frame("L", 1));
    await h.finish();
    h.decoder.take(h.frame("L", 3));
    h.decoder.take(h.frame("L", 4)); // waits while 3 decodes
    expect(await h.finish()).toBe("data:image/jpeg;base64,f3"); // decoded, but 4 is newer
    expect(await h.finish()).toBe("data:image/jpeg;base64,f4");
    expect(h.images[1]!.src).toBe("data:image/jpeg;base64,f4"); // into the same hidden slot
    expect(h.shownFrames()).toEqual([1, 4]);
  });

  it("skips a frame that cannot be decoded and keeps the shown one", async () => {
    const h = harness();
    h.decoder.setLease("L");
    h.decoder.take(h.frame("L", 1));
    await h.finish();
    h.decoder.take(h.frame("L", 2));
    await h.finish(false);
    expect(h.shownFrames()).toEqual([1]);
    h.decoder.take(h.frame("L", 3));
    await h.finish();
    expect(h.shownFrames()).toEqual([1, 3]);
  });

  it("never shows a frame of a lease that ended during its decoding", async () => {
    const h = harness();
    h.decoder.setLease("A");
    h.decoder.take(h.frame("A", 10));
    expect(h.decoder.setLease("B")).toBe(true);
    await h.finish();
    h.decoder.take(h.frame("B", 1)); // a new lease starts from frame ids anew
    await h.finish();
    expect(h.shownFrames()).toEqual([1]);
  });

  it("waits for the next animation frame instead of spinning while an image element is missing", async () => {
    const h = harness();
    h.images[0] = null;
    h.decoder.setLease("L");
    h.decoder.take(h.frame("L", 1));
    await h.settle();
    expect(h.lookups()).toBe(1);
    expect(h.frames).toHaveLength(1);
    h.images[0] = { complete: false, naturalWidth: 0 };
    h.frames.shift()!();
    await h.finish();
    expect(h.shownFrames()).toEqual([1]);
  });

  it("stops once the page is closed", async () => {
    const h = harness();
    h.decoder.setLease("L");
    h.decoder.take(h.frame("L", 1));
    h.decoder.close();
    await h.finish();
    h.decoder.take(h.frame("L", 2));
    expect(h.shownFrames()).toEqual([]);
    expect(h.pending).toHaveLength(0);
  });
});
