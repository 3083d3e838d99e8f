/*
 * Builds each X-Wing operation from an ML-KEM call, an X25519 call and one hash over both results.
 * The random forms only draw a seed and pass it to the seeded forms, which makes the seeded forms
 * the single path for key generation and encapsulation, and repeatable against fixed vectors. Both
 * sides finish in the same combining step, so they agree only if they feed it the same four parts
 * in the same order.
 */
#include "operator/xwing.h"

#include <algorithm>

namespace op::xwing {
namespace {

using base::fail;
using base::crypto::ByteView;
using base::crypto::SecretBytes;

constexpr std::size_t kX = base::crypto::kX25519KeyBytes;
// The X-Wing label: backslash, full stop, solidus, solidus, circumflex, backslash.
constexpr std::array<std::uint8_t, 6> kLabel = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

// Hashes 32 + 32 + 32 + 32 + 6 = 134 bytes. The parts have fixed lengths, so they need no
// separators.
SecretBytes combine(ByteView ss_m, ByteView ss_x, ByteView ct_x, ByteView pk_x) {
  SecretBytes input(ss_m.size() + ss_x.size() + ct_x.size() + pk_x.size() + kLabel.size());
  auto out = input.data();
  for (ByteView part : {ss_m, ss_x, ct_x, pk_x, ByteView(kLabel)}) {
    out = std::copy(part.begin(), part.end(), out);
  }
  auto digest = base::crypto::sha3_256(input.view());
  SecretBytes shared(digest);
  // The digest is the shared secret in a plain buffer, so it is wiped once `shared` has been made
  // from it.
  base::crypto::secure_wipe(digest);
  return shared;
}

}  // namespace

base::Result<KeyPair> generate_from_seed(ByteView seed) {
  if (seed.size() != kSeedBytes) return fail("X-Wing seed must be 32 bytes");
  // 2 * 32 + 32 = 96 bytes: 0-31 and 32-63 seed ML-KEM, 64-95 are the X25519 private key.
  SecretBytes expanded(2 * ml_kem::kSeedBytes + kX);
  base::crypto::shake256_into(seed, expanded.span());
  const ByteView all = expanded.view();
  ml_kem::KeyPair kem = TRY(ml_kem::generate_from_seeds(all.first(32), all.subspan(32, 32)));
  base::crypto::X25519KeyPair dh = TRY(base::crypto::x25519_from_private(all.last(kX)));

  KeyPair pair;
  // The copy returns the position after the 1184-byte ML-KEM key, where the 32-byte X25519 key
  // then fills the array to 1216.
  auto pk = std::copy(kem.encapsulation_key.begin(), kem.encapsulation_key.end(),
                      pair.public_key.begin());
  std::copy(dh.public_key().begin(), dh.public_key().end(), pk);
  pair.ml_kem_decapsulation_key = std::move(kem.decapsulation_key);
  // Moved last, since the public half is copied out of `dh` above.
  pair.x25519 = std::move(dh);
  return pair;
}

base::Result<KeyPair> generate() {
  SecretBytes seed(kSeedBytes);
  TRY_STATUS(base::crypto::random_bytes(seed.span()));
  return generate_from_seed(seed.view());
}

base::Result<Encapsulation> encapsulate_with(ByteView public_key, ByteView eseed) {
  // The lengths are checked before the views are cut, as `first` and `last` need that many bytes
  // to be there.
  if (public_key.size() != kPublicKeyBytes) return fail("X-Wing public key must be 1216 bytes");
  if (eseed.size() != kEncapsulationSeedBytes) return fail("X-Wing randomness must be 64 bytes");
  const ByteView pk_m = public_key.first(ml_kem::kEncapsulationKeyBytes);
  const ByteView pk_x = public_key.last(kX);

  ml_kem::Encapsulation kem = TRY(ml_kem::encapsulate_with(pk_m, eseed.first(32)));
  base::crypto::X25519KeyPair ephemeral = TRY(base::crypto::x25519_from_private(eseed.last(kX)));
  SecretBytes ss_x = TRY(ephemeral.derive(pk_x));

  Encapsulation result;
  auto ct = std::copy(kem.ciphertext.begin(), kem.ciphertext.end(), result.ciphertext.begin());
  std::copy(ephemeral.public_key().begin(), ephemeral.public_key().end(), ct);
  // The hash takes the ephemeral public key, then the recipient's; swapping them would give a
  // secret that `decapsulate` cannot reach.
  result.shared_secret = combine(kem.shared_secret.view(), ss_x.view(), ephemeral.public_key(), pk_x);
  return result;
}

base::Result<Encapsulation> encapsulate(ByteView public_key) {
  SecretBytes eseed(kEncapsulationSeedBytes);
  TRY_STATUS(base::crypto::random_bytes(eseed.span()));
  return encapsulate_with(public_key, eseed.view());
}

base::Result<SecretBytes> decapsulate(const KeyPair& key_pair, ByteView ciphertext) {
  if (ciphertext.size() != kCiphertextBytes) return fail("X-Wing ciphertext must be 1120 bytes");
  const ByteView ct_m = ciphertext.first(ml_kem::kCiphertextBytes);
  const ByteView ct_x = ciphertext.last(kX);
  // The recipient's X25519 key comes from the stored public key, so both halves of the pair must
  // belong together.
  const ByteView pk_x = ByteView(key_pair.public_key).last(kX);
  SecretBytes ss_m = TRY(ml_kem::decapsulate(key_pair.ml_kem_decapsulation_key.view(), ct_m));
  SecretBytes ss_x = TRY(key_pair.x25519.derive(ct_x));
  return combine(ss_m.view(), ss_x.view(), ct_x, pk_x);
}

}  // namespace op::xwing
