// The signed-in user as the window's frame shows them (address, name, balance, plan), and the
// operator's brand, both announced to the root whenever they change.
import { useEffect, useMemo, type RefObject } from "react";
import { brandOf, type Brand, type ClientConfig, type Subscription, type User } from "../../model/accountRules";

export interface Profile {
  email: string;
  name: string;
  avatar: string;
  balance: number | null;
  plan: string;
}

export const SIGNED_OUT_PROFILE: Profile = { email: "", name: "", avatar: "", balance: null, plan: "" };

export function profileOf(me: User | null, sub: Subscription | null): Profile {
  if (!me) return SIGNED_OUT_PROFILE;
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  return {
    email: text(me.email),
    name: text(me.nickname) || text(me.name),
    avatar: "",
    balance: typeof me.balance === "number" ? me.balance : null,
    plan: text(sub?.plan?.name),
  };
}

export interface ProfileHooks {
  onBrand?: (brand: Brand) => void;
  onProfile?: (profile: Profile) => void;
}

// The brand of the configuration, told to `onBrand`; the profile told to `onProfile`.
export function useAnnouncedProfile(
  hooks: RefObject<ProfileHooks>,
  config: ClientConfig | null,
  me: User | null,
  sub: Subscription | null,
  signedIn: boolean,
): Brand {
  const brand = useMemo(() => brandOf(config), [config]);
  useEffect(() => {
    hooks.current?.onBrand?.(brand);
  }, [hooks, brand]);
  useEffect(() => {
    hooks.current?.onProfile?.(profileOf(signedIn ? me : null, sub));
  }, [hooks, me, sub, signedIn]);
  return brand;
}
