// The signed-in user's nickname and avatar: shown from the cache at once, then as the operator
// has them; saved through the operator.
import { useCallback, useEffect, useRef, useState } from "react";
import { readItem, STORAGE_KEYS, writeItem } from "../../preferences/storage";
import {
  AVATAR_BYTES_LIMIT,
  AVATAR_PIXELS_LIMIT,
  AVATAR_QUALITY,
  AVATAR_SIDE,
  centredSquare,
  EMPTY_PROFILE,
  type ProfileData,
} from "../model/overview";
import { APPLICATION_ID, type User } from "../model/accountRules";
import { accountRequest } from "./account/request";

export function profileKey(me: User | null): string | null {
  const id = me?.id ?? me?.email;
  if (id === undefined || id === null || id === "") return null;
  return `${STORAGE_KEYS.accountViewStem}${APPLICATION_ID}.v1.profile.${String(id)}`;
}

export function profileFrom(value: unknown): ProfileData {
  const record = value && typeof value === "object" ? (value as Record<string, unknown>) : {};
  return {
    nickname: typeof record.nickname === "string" ? record.nickname : "",
    avatar: typeof record.avatar === "string" ? record.avatar : "",
  };
}

function readCached(key: string | null): ProfileData {
  if (!key) return EMPTY_PROFILE;
  try {
    const raw = readItem("local", key);
    return raw ? profileFrom(JSON.parse(raw)) : EMPTY_PROFILE;
  } catch {
    return EMPTY_PROFILE;
  }
}

export interface ProfileStore {
  profile: ProfileData;
  // `avatar` only when it was changed or removed.
  save(nickname: string, avatar?: string): Promise<void>;
}

export function useProfile(me: User | null): ProfileStore {
  const key = profileKey(me);
  const [profile, setProfile] = useState<ProfileData>(() => readCached(key));
  const forKey = useRef(key);
  forKey.current = key;

  useEffect(() => {
    setProfile(readCached(key));
    if (!key) return;
    let live = true;
    accountRequest("profile")
      .then((answer) => {
        if (!live) return;
        const next = profileFrom(answer);
        setProfile(next);
        writeItem("local", key, JSON.stringify(next));
      })
      // The cached or empty profile stays.
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [key]);

  const save = useCallback(async (nickname: string, avatar?: string) => {
    const payload: Record<string, unknown> = { nickname };
    if (avatar !== undefined) payload.avatar = avatar;
    const saving = forKey.current;
    const next = profileFrom(await accountRequest("profile-save", payload));
    if (saving !== forKey.current) return;
    setProfile(next);
    if (saving) writeItem("local", saving, JSON.stringify(next));
  }, []);

  return { profile, save };
}

const AVATAR_CHOICE_TEXT = "请选择 JPG/PNG 图片（不超过 2 MB）";

// The file as a data: address. The page's policy allows data: images but not blob: ones, so the
// picture is read in script rather than handed to the image loader by an object address.
function dataAddress(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(AVATAR_CHOICE_TEXT));
    reader.onerror = () => reject(AVATAR_CHOICE_TEXT);
    reader.readAsDataURL(file);
  });
}

// A chosen picture as the avatar: the centred square drawn on white at 192 x 192, as JPEG.
export async function avatarFromFile(file: File): Promise<string> {
  if ((file.type !== "image/jpeg" && file.type !== "image/png") || file.size > AVATAR_BYTES_LIMIT) {
    throw AVATAR_CHOICE_TEXT;
  }
  const address = await dataAddress(file);
  // The size is known once the header is read, before the picture is drawn (and so decoded).
  const image = await new Promise<HTMLImageElement>((resolve, reject) => {
    const element = new Image();
    element.onload = () => resolve(element);
    element.onerror = () => reject(AVATAR_CHOICE_TEXT);
    element.src = address;
  });
  const width = image.naturalWidth;
  const height = image.naturalHeight;
  if (width > AVATAR_PIXELS_LIMIT || height > AVATAR_PIXELS_LIMIT) throw "图片尺寸过大";
  const canvas = document.createElement("canvas");
  canvas.width = AVATAR_SIDE;
  canvas.height = AVATAR_SIDE;
  const context = canvas.getContext("2d");
  if (!context) throw "无法处理头像";
  const square = centredSquare(width, height);
  context.fillStyle = "#ffffff";
  context.fillRect(0, 0, AVATAR_SIDE, AVATAR_SIDE);
  context.drawImage(image, square.x, square.y, square.side, square.side, 0, 0, AVATAR_SIDE, AVATAR_SIDE);
  return canvas.toDataURL("image/jpeg", AVATAR_QUALITY);
}
