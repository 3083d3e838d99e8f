// The signed-in devices page's state: one page of devices, signing one out after the user
// confirms, and the page before the last device shown.
import { useCallback, useEffect, useRef, useState } from "react";
import { failureText } from "../../bridge/bridge";
import { acceptDevices, DEVICE_PAGE_FULL, type Device } from "../model/devices";
import { accountRequest } from "./account/request";
import { DEVICES } from "./navigation";
import { usePageRefresh } from "./pageRefresh";

export interface DeviceError {
  text: string;
  seq: number;
}

function messageOf(failure: unknown): string {
  return failure instanceof Error ? failure.message : failureText(failure);
}

export function useDevices() {
  const [devices, setDevices] = useState<Device[]>([]);
  const [busy, setBusy] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [error, setErrorState] = useState<DeviceError | null>(null);
  const [confirming, setConfirming] = useState<Device | null>(null);
  const generation = useRef(0);
  const seq = useRef(0);
  const setError = useCallback((text: string) => setErrorState(text ? { text, seq: ++seq.current } : null), []);

  useEffect(() => () => void (generation.current += 1), []);

  // The page before `before` (a device id), or the first page; the answer replaces the list.
  const load = useCallback(
    async (before?: number) => {
      const id = ++generation.current;
      setBusy(true);
      setError("");
      try {
        const answer = await accountRequest("devices", before === undefined ? {} : { before });
        if (id !== generation.current) return;
        setDevices(acceptDevices(answer));
        setLoaded(true);
      } catch (failure) {
        if (id === generation.current) setError(messageOf(failure));
      } finally {
        if (id === generation.current) setBusy(false);
      }
    },
    [setError],
  );

  useEffect(() => void load(), [load]);
  usePageRefresh([DEVICES], () => load());

  const revoke = useCallback(async () => {
    const device = confirming;
    setConfirming(null);
    if (!device) return;
    setBusy(true);
    try {
      await accountRequest("device-revoke", { id: device.id });
    } catch (failure) {
      setError(messageOf(failure));
      setBusy(false);
      return;
    }
    await load();
  }, [confirming, load, setError]);

  const last = devices[devices.length - 1];
  const full = devices.length >= DEVICE_PAGE_FULL;

  return {
    devices,
    busy,
    loaded,
    error,
    confirming,
    hasNext: full && last !== undefined,
    askRevoke: setConfirming,
    cancelRevoke: () => setConfirming(null),
    revoke,
    next: () => {
      if (full && last) void load(last.id);
    },
  };
}

export type DevicesStore = ReturnType<typeof useDevices>;
