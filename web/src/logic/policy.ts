// The group's Internet policy as the page updates it before the core answers.
import type { GroupInternetPolicy, GroupSettingsPatch } from "../types";

export function nextInternetPolicy(
  current: GroupInternetPolicy | null | undefined,
  patch: GroupSettingsPatch,
  deviceId: string,
  nowMs: number,
): GroupInternetPolicy {
  const base = current ?? { fallbackEnabled: false, videoEnabled: false, updatedAtMs: 0, updatedBy: deviceId };
  const fallbackEnabled = patch.internetFallbackEnabled ?? base.fallbackEnabled;
  // Video over the Internet needs the fallback.
  const videoEnabled = fallbackEnabled && (patch.internetVideoEnabled ?? base.videoEnabled);
  return {
    fallbackEnabled,
    videoEnabled,
    // Never goes back, even when this clock is behind the one that wrote it.
    updatedAtMs: Math.max(nowMs, base.updatedAtMs + 1),
    updatedBy: deviceId,
  };
}
