// base/cipher.h over Windows' CNG (BCrypt): AES in GCM chaining mode, the system's preferred
// generator, and SecureZeroMemory for wiping.
#include "base/cipher.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cwchar>

#include "base/random.h"

namespace base::crypto {
namespace {

// The AES provider in GCM mode, opened once: an algorithm handle may serve every thread, a key
// handle only the call that made it.
BCRYPT_ALG_HANDLE aes_gcm_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    auto* mode = const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM);
    if (!BCRYPT_SUCCESS(::BCryptSetProperty(h, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                                            static_cast<ULONG>((wcslen(mode) + 1) * sizeof(wchar_t)), 0))) {
      ::BCryptCloseAlgorithmProvider(h, 0);
      return BCRYPT_ALG_HANDLE{};
    }
    return h;
  }();
  return provider;
}

class Key {
 public:
  explicit Key(ByteView key) {
    BCRYPT_ALG_HANDLE provider = aes_gcm_provider();
    if (provider == nullptr) return;
    if (!BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(provider, &key_, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                                     static_cast<ULONG>(key.size()), 0))) {
      key_ = nullptr;
    }
  }
  ~Key() {
    if (key_ != nullptr) ::BCryptDestroyKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  BCRYPT_KEY_HANDLE get() const { return key_; }

 private:
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

Status check_key(ByteView key, ByteView nonce) {
  if (key.size() != kAes256KeyBytes) return fail("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != kAesGcmNonceBytes) return fail("AES-GCM nonce must be 12 bytes");
  return {};
}

// CNG counts in ULONG; the OpenSSL variant's limit (INT_MAX) holds here too, so both refuse the
// same inputs. `sealed`: the ciphertext with its tag.
Status check_sizes(ByteView aad, std::size_t sealed) {
  if (sealed > static_cast<std::size_t>(INT_MAX) || aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail("AES-GCM input too large");
  }
  return {};
}

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO mode_info(ByteView nonce, ByteView aad, std::uint8_t* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : const_cast<PUCHAR>(aad.data());
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kAesGcmTagBytes);
  return info;
}

}  // namespace

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) ::SecureZeroMemory(data, size);
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the differences; volatile keeps the compiler from stopping early.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

Status random_bytes(std::span<std::uint8_t> out) { return os_random_bytes(out); }

Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  TRY_STATUS(check_key(key, nonce));
  TRY_STATUS(check_sizes(aad, plaintext.size() + kAesGcmTagBytes));
  Key handle(key);
  if (handle.get() == nullptr) return fail("AES-GCM setup failed");
  Bytes out(plaintext.size() + kAesGcmTagBytes);
  auto info = mode_info(nonce, aad, out.data() + plaintext.size());
  ULONG written = 0;
  if (!BCRYPT_SUCCESS(::BCryptEncrypt(handle.get(), const_cast<PUCHAR>(plaintext.data()),
                                      static_cast<ULONG>(plaintext.size()), &info, nullptr, 0, out.data(),
                                      static_cast<ULONG>(plaintext.size()), &written, 0)) ||
      written != plaintext.size()) {
    return fail("AES-GCM encryption failed");
  }
  return out;
}

Result<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  TRY_STATUS(check_key(key, nonce));
  if (sealed.size() < kAesGcmTagBytes) return fail("AES-GCM input shorter than its tag");
  TRY_STATUS(check_sizes(aad, sealed.size()));
  const std::size_t body = sealed.size() - kAesGcmTagBytes;
  Key handle(key);
  if (handle.get() == nullptr) return fail("AES-GCM setup failed");
  // CNG reads the expected tag from the mode information, which takes a writable pointer.
  std::array<std::uint8_t, kAesGcmTagBytes> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  auto info = mode_info(nonce, aad, tag.data());
  Bytes out(body);
  // Given no output buffer CNG only reports the size it would need and checks no tag, so an empty
  // body still gets a buffer (of no length) to decrypt into.
  std::uint8_t nothing = 0;
  PUCHAR output = body != 0 ? out.data() : &nothing;
  ULONG written = 0;
  if (!BCRYPT_SUCCESS(::BCryptDecrypt(handle.get(), const_cast<PUCHAR>(sealed.data()), static_cast<ULONG>(body),
                                      &info, nullptr, 0, output, static_cast<ULONG>(body), &written, 0)) ||
      written != body) {
    secure_wipe(out.data(), out.size());
    return fail("AES-GCM authentication failed");
  }
  return out;
}

}  // namespace base::crypto
