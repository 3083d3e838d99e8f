import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { startStand, type Stand } from './support.js';

let stand: Stand;
before(async () => {
  stand = await startStand();
});
after(async () => {
  await stand.stop();
});

const picturePath = (ad: { id: string; digest: string }) => `/api/client/advertisements/${encodeURIComponent(ad.id)}/image?v=${ad.digest}`;

describe('advertisements', () => {
  it('lists advertisements whose pictures are public PNGs named by their SHA-256', async () => {
    const list = await stand.call('GET', '/api/client/advertisements');
    assert.equal(list.status, 200);
    const ads = list.json.data as { id: string; digest: string; mode: string }[];
    assert.equal(ads.length, 4);
    for (const ad of ads) {
      assert.match(ad.id, /^[A-Za-z0-9_-]{20,100}$/);
      const picture = await stand.call('GET', picturePath(ad), { platform: false });
      assert.equal(picture.status, 200);
      assert.equal(picture.headers['content-type'], 'image/png');
      assert.equal(picture.headers['access-control-allow-origin'], '*');
      assert.equal(createHash('sha256').update(picture.body).digest('hex'), ad.digest);
    }
    const stale = await stand.call('GET', picturePath({ id: ads[0]!.id, digest: '0'.repeat(64) }), { platform: false });
    assert.equal(stale.status, 404);
  });

  it('lets a test set the list with a picture that is not one', async () => {
    const set = await stand.admin('POST', '/advertisements', {
      advertisements: [
        { id: 'ad_broken_picture_0000001', title: '坏图', mode: 'none', target: '', picture: 'text' },
        { id: 'ad_missing_picture_000001', title: '缺图', mode: 'none', target: '', picture: 'missing' },
      ],
    });
    assert.equal(set.length, 2);
    const text = await stand.call('GET', picturePath(set[0]), { platform: false });
    assert.match(String(text.headers['content-type']), /^text\/plain/);
    assert.equal((await stand.call('GET', picturePath(set[1]), { platform: false })).status, 404);
    await stand.admin('POST', '/reset');
    assert.equal((await stand.call('GET', '/api/client/advertisements')).json.data.length, 4);
  });
});
