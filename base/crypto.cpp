#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace base::crypto {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// A hash that cannot be computed means the library itself is broken (no memory, no provider):
// nothing sensible can go on, so the process ends rather than carry a wrong digest onwards.
[[noreturn]] void digest_fault(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

// Implementations fetched once: handing OpenSSL 3 a legacy method object (EVP_sha3_256() and
// the like) makes every call look the implementation up again under the provider store's lock,
// which costs more than hashing a few hundred bytes.
const EVP_MD* fetched_md(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) digest_fault(name);
  return md;
}
const EVP_MD* sha3_256_md() {
  static const EVP_MD* md = fetched_md("SHA3-256");
  return md;
}
const EVP_MD* sha3_512_md() {
  static const EVP_MD* md = fetched_md("SHA3-512");
  return md;
}
const EVP_MD* shake128_md() {
  static const EVP_MD* md = fetched_md("SHAKE128");
  return md;
}
const EVP_MD* shake256_md() {
  static const EVP_MD* md = fetched_md("SHAKE256");
  return md;
}
// Null when the provider has no HKDF; each derivation then fails on its own.
EVP_KDF* hkdf_method() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

void digest_into(const EVP_MD* md, ByteView data, std::span<std::uint8_t> out, bool xof) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) {
    digest_fault("digest");
  }
  int ok = 0;
  if (xof) {
    ok = EVP_DigestFinalXOF(ctx.get(), out.data(), out.size());
  } else {
    unsigned int len = 0;
    ok = EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    if (ok == 1 && len != out.size()) ok = 0;
  }
  if (ok != 1) digest_fault("digest");
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed_digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  digest_into(md, data, out, false);
  return out;
}

Result<Pkey> x25519_private_key(ByteView private_key) {
  if (private_key.size() != kX25519KeyBytes) return fail("X25519 private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  if (!key) return fail("X25519 private key rejected");
  return key;
}

}  // namespace

Digest256 sha256(ByteView data) { return fixed_digest<32>(EVP_sha256(), data); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    digest_fault("digest");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(ByteView data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) digest_fault("digest");
}

Digest256 Sha256Stream::finish() {
  Digest256 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size())
    digest_fault("digest");
  return out;
}
Digest256 sha3_256(ByteView data) { return fixed_digest<32>(sha3_256_md(), data); }
Digest512 sha3_512(ByteView data) { return fixed_digest<64>(sha3_512_md(), data); }
Digest512 blake2b_512(ByteView data) { return fixed_digest<64>(EVP_blake2b512(), data); }

void shake128_into(ByteView data, std::span<std::uint8_t> out) {
  if (!out.empty()) digest_into(shake128_md(), data, out, true);
}
void shake256_into(ByteView data, std::span<std::uint8_t> out) {
  if (!out.empty()) digest_into(shake256_md(), data, out, true);
}
Bytes shake128(ByteView data, std::size_t out_len) {
  Bytes out(out_len);
  shake128_into(data, out);
  return out;
}
Bytes shake256(ByteView data, std::size_t out_len) {
  Bytes out(out_len);
  shake256_into(data, out);
  return out;
}

Result<SecretBytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t out_len) {
  // RFC 5869 caps the output at 255 blocks of the hash.
  if (out_len == 0 || out_len > 255 * 32) return fail("HKDF output length out of range");
  EVP_KDF* kdf = hkdf_method();
  if (kdf == nullptr) return fail("HKDF unavailable");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return fail("HKDF unavailable");

  // Empty salt and info are left out rather than passed with length zero: an absent salt is
  // the RFC's string of zero bytes, and OpenSSL's handling of zero-length parameters varies.
  char digest_name[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();

  SecretBytes out(out_len);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return fail("HKDF derivation failed");
  }
  return out;
}

Result<X25519KeyPair> x25519_from_private(ByteView private_key) {
  Pkey key = TRY(x25519_private_key(private_key));
  X25519KeyPair pair;
  std::size_t len = pair.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key_.data(), &len) != 1 ||
      len != pair.public_key_.size()) {
    return fail("X25519 public key unavailable");
  }
  pair.key_ = std::shared_ptr<EVP_PKEY>(key.release(), PkeyFree{});
  return pair;
}

Result<X25519KeyPair> x25519_generate() {
  SecretBytes seed(kX25519KeyBytes);
  TRY_STATUS(random_bytes(seed.span()));
  return x25519_from_private(seed.view());
}

Result<SecretBytes> X25519KeyPair::derive(ByteView peer_public) const {
  if (!key_) return fail("X25519 private key missing");
  if (peer_public.size() != kX25519KeyBytes) return fail("X25519 public key must be 32 bytes");
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                        peer_public.size()));
  if (!peer) return fail("X25519 public key rejected");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return fail("X25519 agreement failed");
  }
  SecretBytes shared(kX25519KeyBytes);
  std::size_t len = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return fail("X25519 agreement failed");
  }
  // OpenSSL already refuses an all-zero result; the check stays here so that property does not
  // hang on a library detail.
  static constexpr std::array<std::uint8_t, kX25519KeyBytes> kZero{};
  if (constant_time_equal(shared.view(), kZero)) return fail("X25519 agreement failed");
  return shared;
}

Result<SecretBytes> x25519_derive(ByteView private_key, ByteView peer_public) {
  if (peer_public.size() != kX25519KeyBytes) return fail("X25519 public key must be 32 bytes");
  X25519KeyPair pair = TRY(x25519_from_private(private_key));
  return pair.derive(peer_public);
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                       public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace base::crypto
