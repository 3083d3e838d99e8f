// The device's heartbeat while someone is signed in, at a spread interval; a revocation it meets
// signs the device out (through accountRequest).
import { useEffect } from "react";
import { insideShell } from "../../../bridge/bridge";
import { accountRequest } from "./request";

export const HEARTBEAT_BASE_MS = 180_000;
export const HEARTBEAT_SPREAD_MS = 120_000;

export function useDeviceHeartbeat(signedInEmail: string): void {
  useEffect(() => {
    if (!signedInEmail || !insideShell()) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let live = true;
    const schedule = () => {
      timer = setTimeout(() => {
        accountRequest("device-heartbeat")
          .catch(() => undefined)
          .finally(() => {
            if (live) schedule();
          });
      }, HEARTBEAT_BASE_MS + Math.random() * HEARTBEAT_SPREAD_MS);
    };
    schedule();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [signedInEmail]);
}
