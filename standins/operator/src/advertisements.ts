// The operator's home advertisements: the list the `advertisements` action answers and the
// picture of each, public under /api/client/advertisements/<id>/image?v=<digest>, where the
// digest is the lower-case hexadecimal SHA-256 of the picture's bytes.
import { createHash } from 'node:crypto';
import { png } from './helpImages.js';

// What a picture answers: a PNG of its own colour, a text page in its place, or nothing.
export type PictureKind = 'png' | 'text' | 'missing';

export interface AdvertisementSetting {
  id: string;
  title: string;
  mode: 'none' | 'internal' | 'external';
  target: string;
  picture: PictureKind;
}

interface Stored {
  setting: AdvertisementSetting;
  digest: string;
  bytes: Buffer;
}

const COLOURS: [number, number, number][] = [
  [47, 111, 235],
  [236, 112, 64],
  [46, 170, 110],
  [150, 90, 220],
  [220, 60, 110],
];

export const DEFAULT_ADVERTISEMENTS: AdvertisementSetting[] = [
  { id: 'ad_year_plan_discount_2026', title: '年付立减 50 元', mode: 'internal', target: '套餐', picture: 'png' },
  { id: 'ad_invite_commission_2026', title: '邀请好友得佣金', mode: 'internal', target: '邀请', picture: 'png' },
  { id: 'ad_lanfan_promo_page_2026', title: '新用户专享', mode: 'external', target: 'https://www.lanfan.example/promo/year50', picture: 'png' },
  { id: 'ad_help_centre_guides_2026', title: '使用教程', mode: 'none', target: '', picture: 'png' },
];

function picture(index: number): Buffer {
  const [r, g, b] = COLOURS[index % COLOURS.length]!;
  return png(320, 140, (x, y) => ((x + y) % 40 < 20 ? [r, g, b] : [Math.min(255, r + 40), Math.min(255, g + 40), Math.min(255, b + 40)]));
}

export function parseAdvertisements(value: unknown): AdvertisementSetting[] {
  if (!Array.isArray(value)) throw new Error('advertisements must be a list');
  return value.map((item) => {
    const v = (item ?? {}) as Record<string, unknown>;
    const picture = v.picture ?? 'png';
    if (typeof v.id !== 'string' || typeof v.title !== 'string' || typeof v.target !== 'string') throw new Error('id, title and target must be texts');
    if (v.mode !== 'none' && v.mode !== 'internal' && v.mode !== 'external') throw new Error('mode must be none, internal or external');
    if (picture !== 'png' && picture !== 'text' && picture !== 'missing') throw new Error('picture must be png, text or missing');
    return { id: v.id, title: v.title, mode: v.mode, target: v.target, picture };
  });
}

export class Advertisements {
  private stored: Stored[] = [];

  constructor(settings: AdvertisementSetting[] = DEFAULT_ADVERTISEMENTS) {
    this.set(settings);
  }

  set(settings: AdvertisementSetting[]): void {
    this.stored = settings.map((setting, index) => {
      const bytes = picture(index);
      return { setting, bytes, digest: createHash('sha256').update(bytes).digest('hex') };
    });
  }

  list(): unknown[] {
    return this.stored.map(({ setting, digest }) => ({ id: setting.id, title: setting.title, digest, mode: setting.mode, target: setting.target }));
  }

  // The answer for a picture request, or null when there is none.
  picture(id: string, digest: string | null): { type: string; bytes: Buffer } | null {
    const found = this.stored.find((s) => s.setting.id === id && s.digest === digest);
    if (!found || found.setting.picture === 'missing') return null;
    if (found.setting.picture === 'text') return { type: 'text/plain; charset=utf-8', bytes: Buffer.from('not a picture') };
    return { type: 'image/png', bytes: found.bytes };
  }
}
