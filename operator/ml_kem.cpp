#include "operator/ml_kem.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <cstring>
#include <type_traits>
#include <utility>

namespace op::ml_kem {
namespace {

using base::fail;
using base::crypto::ByteView;
using base::crypto::Bytes;
using base::crypto::SecretBytes;

// ML-KEM-768 parameters.
constexpr int kN = 256;
constexpr std::int32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;                // 12 bits x 256
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kRhoBytes = 32;
constexpr std::size_t kPrfBytes = 128;                  // 64 x eta, eta = 2
constexpr std::size_t kUBytes = 32 * kDu;               // one compressed polynomial of u
constexpr std::size_t kVBytes = 32 * kDv;
constexpr std::size_t kXofBlockBytes = 168;             // SHAKE128 rate

// Offsets inside the decapsulation key: dk_pke || ek || H(ek) || z.
constexpr std::size_t kDkEkOffset = kPolyVecBytes;
constexpr std::size_t kDkHashOffset = kDkEkOffset + kEncapsulationKeyBytes;
constexpr std::size_t kDkZOffset = kDkHashOffset + 32;
static_assert(kDkZOffset + 32 == kDecapsulationKeyBytes);
static_assert(kK * kUBytes + kVBytes == kCiphertextBytes);
static_assert(kPolyVecBytes + kRhoBytes == kEncapsulationKeyBytes);

// Coefficients are kept reduced into [0, q).
using Poly = std::array<std::int32_t, kN>;
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

constexpr int bit_reverse7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr std::int32_t pow_mod_q(std::int32_t base, int exp) {
  std::int64_t result = 1;
  std::int64_t b = base;
  while (exp > 0) {
    if (exp & 1) result = result * b % kQ;
    b = b * b % kQ;
    exp >>= 1;
  }
  return static_cast<std::int32_t>(result);
}

// zeta^BitRev7(i) for the transforms and zeta^(2 BitRev7(i) + 1) for the base multiplication,
// with zeta = 17, the primitive 256th root of unity modulo q.
constexpr auto kZetas = [] {
  std::array<std::int32_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = pow_mod_q(17, bit_reverse7(i));
  return z;
}();
constexpr auto kGammas = [] {
  std::array<std::int32_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = pow_mod_q(17, 2 * bit_reverse7(i) + 1);
  return g;
}();
constexpr std::int32_t kInverse128 = 3303;  // 128^-1 mod q
static_assert(kInverse128 * 128 % kQ == 1);

// Reduction of a value in (-2^31/2, 2^31/2) into [0, q) without a data-dependent branch
// (the division by a constant compiles to a multiplication).
inline std::int32_t mod_q(std::int32_t x) {
  x %= kQ;
  return x + ((x >> 31) & kQ);
}

// The transforms run in Montgomery form (R = 2^16): a product of a coefficient and a factor
// stored as factor * R needs one multiplication, a truncation and a shift instead of a division.
constexpr std::int32_t kQInverseMod2_16 = -3327;  // q^-1 mod 2^16, as a signed 16-bit value
static_assert((kQ * kQInverseMod2_16) % 65536 == 1 - 65536 || (kQ * kQInverseMod2_16) % 65536 == 1);

// a * R^-1 mod q, for |a| < q 2^15; the result lies in (-q, q).
inline std::int32_t montgomery_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInverseMod2_16);
  return (a - static_cast<std::int32_t>(t) * kQ) >> 16;
}

// a * b mod q, where b is stored times R.
inline std::int32_t multiply_montgomery(std::int32_t a, std::int32_t b_times_r) {
  return montgomery_reduce(a * b_times_r);
}

// A value in (-2^15, 2^15) into [0, q): the quotient is taken from a 26-bit reciprocal.
inline std::int32_t barrett_to_canonical(std::int32_t a) {
  constexpr std::int32_t kReciprocal = ((1 << 26) + kQ / 2) / kQ;
  const std::int32_t quotient = (kReciprocal * a + (1 << 25)) >> 26;
  const std::int32_t centred = a - quotient * kQ;  // in [-(q-1)/2, (q-1)/2]
  return centred + ((centred >> 31) & kQ);
}

// x * R mod q, centred in (-q/2, q/2] so products with coefficients below 8q stay in range.
constexpr std::int32_t to_montgomery(std::int32_t x) {
  std::int32_t m = static_cast<std::int32_t>(static_cast<std::int64_t>(x) * 65536 % kQ);
  return m > kQ / 2 ? m - kQ : m;
}
constexpr auto kZetasMontgomery = [] {
  std::array<std::int32_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = to_montgomery(kZetas[i]);
  return z;
}();
// Multiplying by this in Montgomery form divides by 128.
constexpr std::int32_t kInverse128Montgomery = to_montgomery(kInverse128);

// Wipes the intermediate values of one operation when it ends, however it ends.
class Scrub {
 public:
  Scrub() = default;
  Scrub(const Scrub&) = delete;
  Scrub& operator=(const Scrub&) = delete;
  ~Scrub() {
    for (std::size_t i = 0; i < count_; ++i) base::crypto::secure_wipe(items_[i].first, items_[i].second);
  }
  template <class T>
  void add(T& object) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (count_ == items_.size()) std::abort();  // a new caller with more items than room: a bug
    items_[count_++] = {static_cast<void*>(&object), sizeof(T)};
  }

 private:
  std::array<std::pair<void*, std::size_t>, 8> items_{};
  std::size_t count_ = 0;
};

// One layer of the forward transform; the length is a constant so the compiler can work on
// several coefficients at once.
template <int kLen>
void ntt_layer(Poly& f, int& k) {
  for (int start = 0; start < kN; start += 2 * kLen) {
    const std::int32_t zeta = kZetasMontgomery[k++];
    std::int32_t* low = f.data() + start;
    std::int32_t* high = low + kLen;
    for (int j = 0; j < kLen; ++j) {
      const std::int32_t t = multiply_montgomery(high[j], zeta);
      high[j] = low[j] - t;
      low[j] = low[j] + t;
    }
  }
}

template <int kLen>
void inverse_ntt_layer(Poly& f, int& k) {
  for (int start = 0; start < kN; start += 2 * kLen) {
    const std::int32_t zeta = kZetasMontgomery[k--];
    std::int32_t* low = f.data() + start;
    std::int32_t* high = low + kLen;
    for (int j = 0; j < kLen; ++j) {
      const std::int32_t t = low[j];
      low[j] = barrett_to_canonical(t + high[j]);
      high[j] = multiply_montgomery(high[j] - t, zeta);
    }
  }
}

// Input coefficients in [0, q), output in [0, q). Between layers the coefficients are left
// unreduced: each layer adds less than q to their size, so after seven they stay below 8q.
void ntt(Poly& f) {
  int k = 1;
  ntt_layer<128>(f, k);
  ntt_layer<64>(f, k);
  ntt_layer<32>(f, k);
  ntt_layer<16>(f, k);
  ntt_layer<8>(f, k);
  ntt_layer<4>(f, k);
  ntt_layer<2>(f, k);
  for (auto& c : f) c = barrett_to_canonical(c);
}

// Input coefficients in [0, q), output in [0, q). The sums are reduced at every layer and the
// differences leave each Montgomery product below q, so nothing grows past 2q.
void inverse_ntt(Poly& f) {
  int k = 127;
  inverse_ntt_layer<2>(f, k);
  inverse_ntt_layer<4>(f, k);
  inverse_ntt_layer<8>(f, k);
  inverse_ntt_layer<16>(f, k);
  inverse_ntt_layer<32>(f, k);
  inverse_ntt_layer<64>(f, k);
  inverse_ntt_layer<128>(f, k);
  for (auto& c : f) {
    const std::int32_t x = multiply_montgomery(c, kInverse128Montgomery);  // in (-q, q)
    c = x + ((x >> 31) & kQ);
  }
}

// out = sum over i of a[i] * b[i] in the NTT domain (pairs of degree-one products). With every
// input below q, one term of a pair is below 2q^2, so the three terms add up without reduction
// in 32 unsigned bits and are reduced once.
void inner_product(const std::array<const Poly*, kK>& a, const PolyVec& b, Poly& out) {
  static_assert(kK * 2 * static_cast<std::uint64_t>(kQ) * kQ < (std::uint64_t{1} << 32));
  constexpr std::uint32_t q = kQ;
  for (int i = 0; i < kN / 2; ++i) {
    std::uint32_t c0 = 0, c1 = 0;
    const auto gamma = static_cast<std::uint32_t>(kGammas[i]);
    for (int j = 0; j < kK; ++j) {
      const auto a0 = static_cast<std::uint32_t>((*a[j])[2 * i]), a1 = static_cast<std::uint32_t>((*a[j])[2 * i + 1]);
      const auto b0 = static_cast<std::uint32_t>(b[j][2 * i]), b1 = static_cast<std::uint32_t>(b[j][2 * i + 1]);
      c0 += a0 * b0 + (a1 * b1 % q) * gamma;
      c1 += a0 * b1 + a1 * b0;
    }
    out[2 * i] = static_cast<std::int32_t>(c0 % q);
    out[2 * i + 1] = static_cast<std::int32_t>(c1 % q);
  }
}

// Both in [0, q).
void add_into(Poly& f, const Poly& g) {
  for (int i = 0; i < kN; ++i) {
    const std::int32_t sum = f[i] + g[i] - kQ;
    f[i] = sum + ((sum >> 31) & kQ);
  }
}

// Bits of the coefficients are packed least significant first.
void byte_encode(const Poly& f, int d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint32_t>(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Raw d-bit values; for d = 12 the caller decides what a value of q or more means.
void byte_decode(const std::uint8_t* in, int d, Poly& f) {
  const std::uint32_t mask = (1u << d) - 1;
  std::uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= static_cast<std::uint32_t>(*in++) << bits;
      bits += 8;
    }
    f[i] = static_cast<std::int32_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// round(2^d x / q) mod 2^d; q is odd, so adding floor(q/2) before the division rounds exactly.
inline std::int32_t compress(std::int32_t x, int d) {
  const std::uint32_t scaled = (static_cast<std::uint32_t>(x) << d) + kQ / 2;
  return static_cast<std::int32_t>((scaled / kQ) & ((1u << d) - 1));
}

// round(q y / 2^d)
inline std::int32_t decompress(std::int32_t y, int d) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

// Uniform sampling of an NTT-domain polynomial from SHAKE128(rho || j || i) by rejection.
// OpenSSL 3.0 squeezes an XOF only once, so when the first output runs short the stream is
// recomputed longer; a longer SHAKE output starts with the shorter one, so the result is the same.
// Returns whether `stream` held enough accepted values.
bool sample_ntt_from(std::span<const std::uint8_t> stream, Poly& out) {
  int count = 0;
  for (std::size_t pos = 0; count < kN && pos + 3 <= stream.size(); pos += 3) {
    const std::int32_t d1 = stream[pos] | ((stream[pos + 1] & 0x0f) << 8);
    const std::int32_t d2 = (stream[pos + 1] >> 4) | (stream[pos + 2] << 4);
    if (d1 < kQ) out[count++] = d1;
    if (d2 < kQ && count < kN) out[count++] = d2;
  }
  return count == kN;
}

void sample_ntt(ByteView rho, std::uint8_t j, std::uint8_t i, Poly& out) {
  std::array<std::uint8_t, kRhoBytes + 2> seed{};
  std::copy(rho.begin(), rho.end(), seed.begin());
  seed[kRhoBytes] = j;
  seed[kRhoBytes + 1] = i;
  // Five blocks nearly always suffice; the stream sits on the stack for them.
  std::array<std::uint8_t, 5 * kXofBlockBytes> first{};
  base::crypto::shake128_into(seed, first);
  if (sample_ntt_from(first, out)) return;
  for (std::size_t length = 2 * first.size();; length *= 2) {
    if (sample_ntt_from(base::crypto::shake128(seed, length), out)) return;
  }
}

// A[i][j] = SampleNTT(rho || j || i).
void generate_matrix(ByteView rho, Matrix& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      sample_ntt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), a[i][j]);
    }
  }
}

// SamplePolyCBD with eta = 2 over PRF(seed, n) = SHAKE256(seed || n, 128).
void sample_noise(ByteView seed, std::uint8_t n, Poly& f) {
  std::array<std::uint8_t, 33> input{};
  std::array<std::uint8_t, kPrfBytes> bytes{};
  std::copy(seed.begin(), seed.end(), input.begin());
  input[32] = n;
  base::crypto::shake256_into(input, bytes);
  for (std::size_t i = 0; i < kPrfBytes; ++i) {
    const std::int32_t b = bytes[i];
    const std::int32_t low = (b & 1) + ((b >> 1) & 1) - ((b >> 2) & 1) - ((b >> 3) & 1);
    const std::int32_t high = ((b >> 4) & 1) + ((b >> 5) & 1) - ((b >> 6) & 1) - ((b >> 7) & 1);
    f[2 * i] = mod_q(low);
    f[2 * i + 1] = mod_q(high);
  }
  base::crypto::secure_wipe(input);
  base::crypto::secure_wipe(bytes);
}

// Both halves are at most 32 bytes.
base::crypto::Digest512 hash_g(ByteView a, ByteView b) {
  std::array<std::uint8_t, 64> input{};
  if (a.size() + b.size() > input.size()) std::abort();
  std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), input.begin()));
  auto out = base::crypto::sha3_512(ByteView(input.data(), a.size() + b.size()));
  base::crypto::secure_wipe(input);
  return out;
}

// K-PKE.Encrypt(ek, m, r) into `out` (1088 bytes).
void pke_encrypt(ByteView ek, ByteView m, ByteView r, std::uint8_t* out) {
  Scrub scrub;
  PolyVec t_hat{}, y{}, u{};
  Poly e{}, v{}, mu{};
  Matrix a{};
  scrub.add(y);
  scrub.add(u);
  scrub.add(e);
  scrub.add(v);
  scrub.add(mu);

  for (int i = 0; i < kK; ++i) {
    byte_decode(ek.data() + i * kPolyBytes, 12, t_hat[i]);
    for (auto& x : t_hat[i]) x = mod_q(x);
  }
  generate_matrix(ek.subspan(kPolyVecBytes, kRhoBytes), a);

  std::uint8_t n = 0;
  for (auto& p : y) sample_noise(r, n++, p);
  for (auto& p : y) ntt(p);
  // u = NTT^-1(A^T y) + e1
  for (int i = 0; i < kK; ++i) {
    inner_product({&a[0][i], &a[1][i], &a[2][i]}, y, u[i]);
    inverse_ntt(u[i]);
    sample_noise(r, n++, e);
    add_into(u[i], e);
  }
  // v = NTT^-1(t^T y) + e2 + Decompress_1(m)
  inner_product({&t_hat[0], &t_hat[1], &t_hat[2]}, y, v);
  inverse_ntt(v);
  sample_noise(r, n++, e);
  add_into(v, e);
  for (int i = 0; i < kN; ++i) mu[i] = decompress((m[i / 8] >> (i % 8)) & 1, 1);
  add_into(v, mu);

  for (int i = 0; i < kK; ++i) {
    for (auto& c : u[i]) c = compress(c, kDu);
    byte_encode(u[i], kDu, out + i * kUBytes);
  }
  for (auto& c : v) c = compress(c, kDv);
  byte_encode(v, kDv, out + kK * kUBytes);
}

// K-PKE.Decrypt(dk_pke, c) -> m (32 bytes).
void pke_decrypt(ByteView dk_pke, ByteView c, std::span<std::uint8_t, 32> m) {
  Scrub scrub;
  PolyVec s_hat{}, u{};
  Poly v{}, w{};
  scrub.add(s_hat);
  scrub.add(u);
  scrub.add(v);
  scrub.add(w);

  for (int i = 0; i < kK; ++i) {
    byte_decode(c.data() + i * kUBytes, kDu, u[i]);
    for (auto& x : u[i]) x = decompress(x, kDu);
    ntt(u[i]);
    byte_decode(dk_pke.data() + i * kPolyBytes, 12, s_hat[i]);
    for (auto& x : s_hat[i]) x = mod_q(x);
  }
  byte_decode(c.data() + kK * kUBytes, kDv, v);
  for (auto& x : v) x = decompress(x, kDv);

  inner_product({&s_hat[0], &s_hat[1], &s_hat[2]}, u, w);
  inverse_ntt(w);
  for (int i = 0; i < kN; ++i) w[i] = compress(mod_q(v[i] - w[i]), 1);
  std::fill(m.begin(), m.end(), 0);
  for (int i = 0; i < kN; ++i) m[i / 8] = static_cast<std::uint8_t>(m[i / 8] | (w[i] << (i % 8)));
}

bool encapsulation_key_is_valid(ByteView ek) {
  if (ek.size() != kEncapsulationKeyBytes) return false;
  Poly p{};
  for (int i = 0; i < kK; ++i) {
    byte_decode(ek.data() + i * kPolyBytes, 12, p);
    if (std::any_of(p.begin(), p.end(), [](std::int32_t c) { return c >= kQ; })) return false;
  }
  return true;
}

}  // namespace

base::Result<KeyPair> generate_from_seeds(ByteView d, ByteView z) {
  if (d.size() != kSeedBytes || z.size() != kSeedBytes) return fail("ML-KEM seed must be 32 bytes");
  Scrub scrub;
  const std::uint8_t k_byte = kK;
  auto rho_sigma = hash_g(d, ByteView(&k_byte, 1));
  scrub.add(rho_sigma);
  const ByteView rho(rho_sigma.data(), kRhoBytes);
  const ByteView sigma(rho_sigma.data() + kRhoBytes, 32);

  Matrix a{};
  PolyVec s{}, e{}, t{};
  scrub.add(s);
  scrub.add(e);
  generate_matrix(rho, a);
  std::uint8_t n = 0;
  for (auto& p : s) sample_noise(sigma, n++, p);
  for (auto& p : e) sample_noise(sigma, n++, p);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  for (int i = 0; i < kK; ++i) {
    inner_product({&a[i][0], &a[i][1], &a[i][2]}, s, t[i]);
    add_into(t[i], e[i]);
  }

  KeyPair pair;
  pair.decapsulation_key = SecretBytes(kDecapsulationKeyBytes);
  std::uint8_t* dk = pair.decapsulation_key.data();
  for (int i = 0; i < kK; ++i) {
    byte_encode(t[i], 12, pair.encapsulation_key.data() + i * kPolyBytes);
    byte_encode(s[i], 12, dk + i * kPolyBytes);
  }
  std::copy(rho.begin(), rho.end(), pair.encapsulation_key.begin() + kPolyVecBytes);
  std::copy(pair.encapsulation_key.begin(), pair.encapsulation_key.end(), dk + kDkEkOffset);
  const auto ek_hash = base::crypto::sha3_256(pair.encapsulation_key);
  std::copy(ek_hash.begin(), ek_hash.end(), dk + kDkHashOffset);
  std::copy(z.begin(), z.end(), dk + kDkZOffset);
  return pair;
}

base::Result<KeyPair> generate() {
  SecretBytes seeds(2 * kSeedBytes);
  TRY_STATUS(base::crypto::random_bytes(seeds.span()));
  return generate_from_seeds(seeds.view().first(kSeedBytes), seeds.view().last(kSeedBytes));
}

base::Result<Encapsulation> encapsulate_with(ByteView ek, ByteView m) {
  if (m.size() != kSeedBytes) return fail("ML-KEM message must be 32 bytes");
  if (!encapsulation_key_is_valid(ek)) return fail("ML-KEM encapsulation key invalid");
  Scrub scrub;
  const auto ek_hash = base::crypto::sha3_256(ek);
  auto k_r = hash_g(m, ek_hash);  // K || r
  scrub.add(k_r);

  Encapsulation result;
  pke_encrypt(ek, m, ByteView(k_r).subspan(32, 32), result.ciphertext.data());
  result.shared_secret = SecretBytes(ByteView(k_r).first(kSharedSecretBytes));
  return result;
}

base::Result<Encapsulation> encapsulate(ByteView ek) {
  SecretBytes m(kSeedBytes);
  TRY_STATUS(base::crypto::random_bytes(m.span()));
  return encapsulate_with(ek, m.view());
}

base::Result<SecretBytes> decapsulate(ByteView dk, ByteView c) {
  if (dk.size() != kDecapsulationKeyBytes) return fail("ML-KEM decapsulation key invalid");
  if (c.size() != kCiphertextBytes) return fail("ML-KEM ciphertext must be 1088 bytes");
  const ByteView dk_pke = dk.first(kPolyVecBytes);
  const ByteView ek = dk.subspan(kDkEkOffset, kEncapsulationKeyBytes);
  const ByteView h = dk.subspan(kDkHashOffset, 32);
  const ByteView z = dk.subspan(kDkZOffset, 32);
  if (!base::crypto::constant_time_equal(base::crypto::sha3_256(ek), h)) {
    return fail("ML-KEM decapsulation key invalid");
  }

  Scrub scrub;
  std::array<std::uint8_t, 32> m{};
  scrub.add(m);
  pke_decrypt(dk_pke, c, m);
  auto k_r = hash_g(m, h);  // K' || r'
  scrub.add(k_r);

  // K-bar = J(z || c)
  std::array<std::uint8_t, 32 + kCiphertextBytes> j_input{};
  scrub.add(j_input);
  std::copy(c.begin(), c.end(), std::copy(z.begin(), z.end(), j_input.begin()));
  std::array<std::uint8_t, kSharedSecretBytes> rejected{};
  scrub.add(rejected);
  base::crypto::shake256_into(j_input, rejected);

  Ciphertext again{};  // derived from the decrypted message, so as secret as it
  scrub.add(again);
  pke_encrypt(ek, m, ByteView(k_r).subspan(32, 32), again.data());

  // Select K' or K-bar through a mask so the choice leaves no timing trace.
  const bool same = base::crypto::constant_time_equal(c, again);
  const std::uint8_t keep = static_cast<std::uint8_t>(-static_cast<int>(same));
  SecretBytes shared(kSharedSecretBytes);
  for (std::size_t i = 0; i < kSharedSecretBytes; ++i) {
    shared[i] = static_cast<std::uint8_t>((k_r[i] & keep) | (rejected[i] & ~keep));
  }
  return shared;
}

}  // namespace op::ml_kem
