// ML-KEM-768 as FIPS 203 (final, August 2024) specifies it: k = 3, η1 = η2 = 2, du = 10,
// dv = 4. Algorithm numbers below are those of FIPS 203.
//
// Arithmetic: coefficients are int16_t, reduced without branches, with Montgomery
// multiplication (R = 2^16) for products and Barrett reduction for sums; the NTT uses
// precomputed powers of ζ = 17 in Montgomery form. Constant time: no branch and no table
// index depends on a secret (the only data-dependent branch, SampleNTT's rejection,
// depends on the public ρ), Compress multiplies instead of dividing, and decapsulation
// compares and selects with masks. Every intermediate secret held in memory is wiped
// before return.

#include "orvalin/platform/crypto/mlkem768.hpp"

#include <algorithm>
#include <cstring>

#include "keccak.hpp"
#include "mlkem768_internal.hpp"
#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/secure.hpp"

namespace orvalin::platform::crypto::mlkem768 {

using detail::kK;
using detail::kN;
using detail::kPolyBytes;
using detail::kPolyVecBytes;
using detail::kQ;

namespace {

constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyCompressedU = 32 * kDu;  // 320
constexpr std::size_t kPolyCompressedV = 32 * kDv;  // 128
constexpr std::size_t kEta = 2;                     // η1 = η2 = 2 for ML-KEM-768
constexpr std::size_t kPrfBytes = 64 * kEta;        // PRF_η output, 128 bytes

static_assert(kEncapsulationKeySize == kPolyVecBytes + 32);
static_assert(kDecapsulationKeySize == 2 * kPolyVecBytes + 32 + 32 + 32);
static_assert(kCiphertextSize == kK * kPolyCompressedU + kPolyCompressedV);

using Poly = std::array<std::int16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// A value of trivially copyable type, wiped when it goes out of scope.
template <class T>
class Wiped {
 public:
  Wiped() noexcept = default;
  ~Wiped() { wipe(&value_, sizeof(T)); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  T& operator*() noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  T* operator->() noexcept { return &value_; }

 private:
  T value_{};
};

// ---- Modular arithmetic mod q, R = 2^16 ----

constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16, as a signed 16-bit value
static_assert(static_cast<std::uint16_t>(kQ * kQInv) == 1);

constexpr int pow_mod(int base, int exp) {
  int result = 1;
  for (int i = 0; i < exp; ++i)
    result = result * base % kQ;
  return result;
}
constexpr int kMont = (1 << 16) % kQ;  // R mod q = 2285

// a·R^-1 mod q in (-q, q), for |a| <= q·2^15.
constexpr std::int16_t montgomery_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// a·b·R^-1 mod q in (-q, q).
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2], for any 16-bit a.
constexpr std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;  // 20159 ≈ 2^26 / q
  const auto t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

// From (-q, q) to [0, q) without a branch.
constexpr std::uint16_t to_canonical(std::int16_t a) {
  return static_cast<std::uint16_t>(a + ((a >> 15) & kQ));
}

constexpr bool barrett_is_exact() {
  for (int a = -32768; a <= 32767; ++a) {
    const int r = barrett_reduce(static_cast<std::int16_t>(a));
    if (r < -(kQ - 1) / 2 || r > (kQ - 1) / 2 || (a - r) % kQ != 0) return false;
  }
  return true;
}
static_assert(barrett_is_exact());

constexpr bool montgomery_is_exact() {
  // The bounds that occur (|a| up to 8q · q/2 in the NTT and up to q^2 in products),
  // sampled on a lattice of steps plus the extremes.
  const int limit = kQ * (1 << 15);
  for (int a = -limit; a <= limit; a += 9973) {
    const int r = montgomery_reduce(a);
    if (r <= -kQ || r >= kQ || (static_cast<long long>(r) * (1 << 16) - a) % kQ != 0) return false;
  }
  return true;
}
static_assert(montgomery_is_exact());

// ---- NTT (Algorithms 9 to 12) ----

constexpr int bit_rev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b)
    r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr std::int16_t centered(int a) {
  return static_cast<std::int16_t>(a > kQ / 2 ? a - kQ : a);
}

// ζ^BitRev7(i)·R mod q for i in [0, 128), ζ = 17 (section 4.3).
constexpr std::array<std::int16_t, 128> kZetas = [] {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i)
    z[i] = centered(pow_mod(17, bit_rev7(i)) * kMont % kQ);
  return z;
}();

// γ_i = ζ^(2·BitRev7(i)+1)·R mod q, the moduli of BaseCaseMultiply (Algorithm 11).
constexpr std::array<std::int16_t, 128> kGammas = [] {
  std::array<std::int16_t, 128> g{};
  for (int i = 0; i < 128; ++i)
    g[i] = centered(pow_mod(17, 2 * bit_rev7(i) + 1) * kMont % kQ);
  return g;
}();

static_assert(pow_mod(17, 128) == kQ - 1, "ζ = 17 is a primitive 256th root of unity");
static_assert(kZetas[1] == centered(1729 * kMont % kQ));

// R^2 / 128 mod q: the final scaling of NTT^-1 (128^-1 = 3303 mod q), which also undoes
// the R^-1 of the Montgomery products before it.
constexpr std::int16_t kInvNttScale = static_cast<std::int16_t>(kMont * kMont % kQ * 3303 % kQ);
static_assert(kInvNttScale == 1441);
constexpr std::int16_t kMontSquared = static_cast<std::int16_t>(kMont * kMont % kQ);  // R^2 = 1353

void poly_reduce(Poly& f) noexcept {
  for (auto& c : f)
    c = barrett_reduce(c);
}

// Algorithm 9, NTT(f); input |f| < q, output reduced to [-(q-1)/2, (q-1)/2].
void ntt(Poly& f) noexcept {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, f[j + len]);
        f[j + len] = static_cast<std::int16_t>(f[j] - t);
        f[j] = static_cast<std::int16_t>(f[j] + t);
      }
    }
  }
  poly_reduce(f);
}

// Algorithm 10, NTT^-1(f), times R (to undo BaseCaseMultiply's R^-1); input |f| < q,
// output in (-q, q).
void inv_ntt_from_mont(Poly& f) noexcept {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = f[j];
        f[j] = barrett_reduce(static_cast<std::int16_t>(t + f[j + len]));
        f[j + len] = fqmul(zeta, static_cast<std::int16_t>(f[j + len] - t));
      }
    }
  }
  for (auto& c : f)
    c = fqmul(c, kInvNttScale);
}

// r += (a × b)·R^-1 in T_q (Algorithms 11 and 12). Inputs |a|, |b| < q with |a·b| < q·2^15;
// each call adds less than 2q in absolute value to every coefficient.
void basemul_acc(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < 128; ++i) {
    const std::int16_t a0 = a[2 * i], a1 = a[2 * i + 1];
    const std::int16_t b0 = b[2 * i], b1 = b[2 * i + 1];
    r[2 * i] =
        static_cast<std::int16_t>(r[2 * i] + fqmul(fqmul(a1, b1), kGammas[i]) + fqmul(a0, b0));
    r[2 * i + 1] = static_cast<std::int16_t>(r[2 * i + 1] + fqmul(a0, b1) + fqmul(a1, b0));
  }
}

// ---- Encoding (Algorithms 3 to 6, section 4.2.1) ----

// ByteEncode_12 of f, whose coefficients are in (-q, q).
void encode12(const Poly& f, std::uint8_t* out) noexcept {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t a0 = to_canonical(f[2 * i]);
    const std::uint16_t a1 = to_canonical(f[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(a0);
    out[3 * i + 1] = static_cast<std::uint8_t>((a0 >> 8) | (a1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(a1 >> 4);
  }
}

// ByteDecode_12: 12-bit values taken mod q (Algorithm 6 with m = q), without a branch.
void decode12(const std::uint8_t* in, Poly& f) noexcept {
  for (int i = 0; i < kN / 2; ++i) {
    const int a0 = in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8);
    const int a1 = (in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4);
    const auto r0 = static_cast<std::int16_t>(a0 - kQ);
    const auto r1 = static_cast<std::int16_t>(a1 - kQ);
    f[2 * i] = static_cast<std::int16_t>(r0 + ((r0 >> 15) & kQ));
    f[2 * i + 1] = static_cast<std::int16_t>(r1 + ((r1 >> 15) & kQ));
  }
}

// ByteEncode_d / ByteDecode_d for d < 12: bit j of F[i] is bit i·d + j of the byte string,
// least significant bit of each byte first. The loops depend on d only.
template <int D>
void encode_bits(const std::array<std::uint16_t, kN>& f, std::uint8_t* out) noexcept {
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint32_t>(f[i]) << bits;
    bits += D;
    while (bits >= 8) {
      out[o++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <int D>
void decode_bits(const std::uint8_t* in, std::array<std::uint16_t, kN>& f) noexcept {
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < D) {
      acc |= static_cast<std::uint32_t>(in[o++]) << bits;
      bits += 8;
    }
    f[i] = static_cast<std::uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

// Compress_d(x) = ⌈(2^d / q)·x⌋ mod 2^d for x in [0, q): ⌊(2^(d+1)·x + q) / 2q⌋ with the
// division done as a multiplication by ⌈2^36 / 2q⌉, exact for numerators below 2^23
// (checked for every x and d in the tests), so no division instruction sees the secret.
constexpr std::uint64_t kCompressShift = 36;
constexpr std::uint64_t kCompressMul =
    ((std::uint64_t{1} << kCompressShift) + 2 * kQ - 1) / (2 * kQ);

template <int D>
constexpr std::uint16_t compress_d(std::uint16_t x) {
  static_assert(D >= 1 && D <= 11);
  const std::uint64_t n = (static_cast<std::uint64_t>(x) << (D + 1)) + kQ;
  return static_cast<std::uint16_t>(((n * kCompressMul) >> kCompressShift) & ((1u << D) - 1));
}

// Decompress_d(y) = ⌈(q / 2^d)·y⌋ = ⌊(q·y + 2^(d-1)) / 2^d⌋.
template <int D>
constexpr std::uint16_t decompress_d(std::uint16_t y) {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (D - 1))) >> D);
}

// ByteEncode_d(Compress_d(f)) for f in (-q, q).
template <int D>
void compress_encode(const Poly& f, std::uint8_t* out) noexcept {
  Wiped<std::array<std::uint16_t, kN>> c;
  for (int i = 0; i < kN; ++i)
    (*c)[i] = compress_d<D>(to_canonical(f[i]));
  encode_bits<D>(*c, out);
}

// Decompress_d(ByteDecode_d(in)), in [0, q).
template <int D>
void decode_decompress(const std::uint8_t* in, Poly& f) noexcept {
  std::array<std::uint16_t, kN> c;
  decode_bits<D>(in, c);
  for (int i = 0; i < kN; ++i)
    f[i] = static_cast<std::int16_t>(decompress_d<D>(c[i]));
}

// ---- Sampling (Algorithms 7 and 8) ----

// SampleNTT(ρ ‖ x ‖ y): rejection sampling from SHAKE128, coefficients in [0, q). The
// rejections depend on ρ only, which is public. 168 is a multiple of 3, so each block
// of output holds whole triples and squeezing block by block reads the same stream as
// squeezing 3 bytes at a time.
void sample_ntt(Poly& a, std::span<const std::uint8_t, 32> rho, std::uint8_t x,
                std::uint8_t y) noexcept {
  crypto::detail::Shake128 xof;
  xof.absorb(rho);
  const std::uint8_t index[2] = {x, y};
  xof.absorb(index);
  std::uint8_t block[crypto::detail::kShake128Rate];
  int j = 0;
  while (j < kN) {
    xof.squeeze(block);
    for (std::size_t p = 0; p + 3 <= sizeof block && j < kN; p += 3) {
      const int d1 = block[p] | ((block[p + 1] & 0x0f) << 8);
      const int d2 = (block[p + 1] >> 4) | (block[p + 2] << 4);
      if (d1 < kQ) a[j++] = static_cast<std::int16_t>(d1);
      if (d2 < kQ && j < kN) a[j++] = static_cast<std::int16_t>(d2);
    }
  }
}

// SamplePolyCBD_2(PRF_2(seed, nonce)), coefficients in [-2, 2].
void sample_cbd(Poly& f, std::span<const std::uint8_t, 32> seed, std::uint8_t nonce) noexcept {
  Wiped<std::array<std::uint8_t, kPrfBytes>> buf;
  const std::uint8_t n[1] = {nonce};
  crypto::detail::shake256({seed, n}, *buf);
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint8_t* p = buf->data() + 4 * i;
    const std::uint32_t t =
        static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    // Each 2-bit field of s is the sum of two adjacent bits of t.
    const std::uint32_t s = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int k = 0; k < 8; ++k) {
      const int x = static_cast<int>((s >> (4 * k)) & 3);
      const int y = static_cast<int>((s >> (4 * k + 2)) & 3);
      f[8 * i + k] = static_cast<std::int16_t>(x - y);
    }
  }
}

// ---- Constant-time helpers ----

template <class T>
inline void value_barrier(T& v) noexcept {
  __asm__ volatile("" : "+r"(v));
}

// 0xff when a == b, 0 otherwise, with no branch on the contents.
std::uint8_t ct_equal_mask(std::span<const std::uint8_t> a,
                           std::span<const std::uint8_t> b) noexcept {
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  value_barrier(diff);
  // diff < 256: (diff - 1) >> 8 has its low byte all ones exactly when diff == 0.
  std::uint32_t mask = (diff - 1) >> 8;
  value_barrier(mask);
  return static_cast<std::uint8_t>(mask);
}

// out = mask ? a : b, for mask 0xff or 0.
void ct_select(std::span<std::uint8_t> out, std::span<const std::uint8_t> a,
               std::span<const std::uint8_t> b, std::uint8_t mask) noexcept {
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(b[i] ^ (mask & (a[i] ^ b[i])));
}

// ---- K-PKE (Algorithms 13 to 15) ----

void decode_polyvec(const std::uint8_t* in, PolyVec& v) noexcept {
  for (int i = 0; i < kK; ++i)
    decode12(in + i * kPolyBytes, v[i]);
}

void encode_polyvec(const PolyVec& v, std::uint8_t* out) noexcept {
  for (int i = 0; i < kK; ++i)
    encode12(v[i], out + i * kPolyBytes);
}

// Algorithm 14, K-PKE.Encrypt(ek, m, r) with t̂ already decoded from ek.
void pke_encrypt(const PolyVec& t_hat, std::span<const std::uint8_t, 32> rho,
                 std::span<const std::uint8_t, 32> m, std::span<const std::uint8_t, 32> r,
                 std::span<std::uint8_t, kCiphertextSize> ct) noexcept {
  Wiped<PolyVec> r_hat;
  for (int i = 0; i < kK; ++i) {
    sample_cbd((*r_hat)[i], r, static_cast<std::uint8_t>(i));
    ntt((*r_hat)[i]);
  }
  Wiped<Poly> acc, noise;
  // u = NTT^-1(Â^T ∘ r̂) + e1, with Â^T[i, j] = Â[j, i] = SampleNTT(ρ ‖ i ‖ j).
  for (int i = 0; i < kK; ++i) {
    acc->fill(0);
    for (int j = 0; j < kK; ++j) {
      Poly a;
      sample_ntt(a, rho, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j));
      basemul_acc(*acc, a, (*r_hat)[j]);
    }
    poly_reduce(*acc);
    inv_ntt_from_mont(*acc);
    sample_cbd(*noise, r, static_cast<std::uint8_t>(kK + i));  // e1[i]
    for (int n = 0; n < kN; ++n)
      (*acc)[n] = barrett_reduce(static_cast<std::int16_t>((*acc)[n] + (*noise)[n]));
    compress_encode<kDu>(*acc, ct.data() + i * kPolyCompressedU);
  }
  // v = NTT^-1(t̂^T ∘ r̂) + e2 + Decompress_1(ByteDecode_1(m)).
  acc->fill(0);
  for (int j = 0; j < kK; ++j)
    basemul_acc(*acc, t_hat[j], (*r_hat)[j]);
  poly_reduce(*acc);
  inv_ntt_from_mont(*acc);
  sample_cbd(*noise, r, static_cast<std::uint8_t>(2 * kK));  // e2
  for (int n = 0; n < kN; ++n) {
    const int bit = (m[n / 8] >> (n % 8)) & 1;
    const int mu = -bit & ((kQ + 1) / 2);  // Decompress_1(bit) = 1665·bit
    (*acc)[n] = barrett_reduce(static_cast<std::int16_t>((*acc)[n] + (*noise)[n] + mu));
  }
  compress_encode<kDv>(*acc, ct.data() + kK * kPolyCompressedU);
}

// Algorithm 15, K-PKE.Decrypt(dk_PKE, c).
void pke_decrypt(std::span<const std::uint8_t, kPolyVecBytes> dk_pke,
                 std::span<const std::uint8_t, kCiphertextSize> ct,
                 std::span<std::uint8_t, 32> m) noexcept {
  Wiped<PolyVec> s_hat;
  decode_polyvec(dk_pke.data(), *s_hat);
  Wiped<Poly> w, u;
  w->fill(0);
  for (int i = 0; i < kK; ++i) {
    decode_decompress<kDu>(ct.data() + i * kPolyCompressedU, *u);
    ntt(*u);
    basemul_acc(*w, (*s_hat)[i], *u);
  }
  poly_reduce(*w);
  inv_ntt_from_mont(*w);
  Poly v;
  decode_decompress<kDv>(ct.data() + kK * kPolyCompressedU, v);
  std::fill(m.begin(), m.end(), std::uint8_t{0});
  for (int n = 0; n < kN; ++n) {
    const std::int16_t diff = barrett_reduce(static_cast<std::int16_t>(v[n] - (*w)[n]));
    const std::uint16_t bit = compress_d<1>(to_canonical(diff));
    m[n / 8] = static_cast<std::uint8_t>(m[n / 8] | (bit << (n % 8)));
  }
}

// (ρ ‖ σ) = G(d ‖ k), Algorithm 13 line 1 in the final standard.
void expand_seed_into(std::span<const std::uint8_t, 32> d,
                      std::span<std::uint8_t, 64> out) noexcept {
  const std::uint8_t k[1] = {static_cast<std::uint8_t>(kK)};
  crypto::detail::sha3_512({d, k}, out);
}

void encode_trace_vec(const PolyVec& v, std::array<std::uint8_t, kPolyVecBytes>& out) noexcept {
  encode_polyvec(v, out.data());
}

}  // namespace

namespace detail {

std::array<std::uint8_t, 32> hash_h(std::span<const std::uint8_t> s) noexcept {
  return crypto::detail::sha3_256({s});
}

std::array<std::uint8_t, 32> hash_j(std::span<const std::uint8_t> s) noexcept {
  std::array<std::uint8_t, 32> out;
  crypto::detail::shake256({s}, out);
  return out;
}

std::array<std::uint8_t, 64> hash_g(std::span<const std::uint8_t> c) noexcept {
  return crypto::detail::sha3_512({c});
}

std::array<std::uint8_t, 64> expand_seed(std::span<const std::uint8_t, 32> d) noexcept {
  std::array<std::uint8_t, 64> rho_sigma;
  expand_seed_into(d, rho_sigma);
  return rho_sigma;
}

std::uint16_t compress(int d, std::uint16_t x) noexcept {
  switch (d) {
    case 1:
      return compress_d<1>(x);
    case 4:
      return compress_d<4>(x);
    case 5:
      return compress_d<5>(x);
    case 10:
      return compress_d<10>(x);
    case 11:
      return compress_d<11>(x);
    default:
      fatal("ML-KEM compress: d is one of 1, 4, 5, 10, 11");
  }
}

std::uint16_t decompress(int d, std::uint16_t y) noexcept {
  switch (d) {
    case 1:
      return decompress_d<1>(y);
    case 4:
      return decompress_d<4>(y);
    case 5:
      return decompress_d<5>(y);
    case 10:
      return decompress_d<10>(y);
    case 11:
      return decompress_d<11>(y);
    default:
      fatal("ML-KEM decompress: d is one of 1, 4, 5, 10, 11");
  }
}

// Algorithm 13 from line 2 on, then Algorithm 16 (ML-KEM.KeyGen_internal).
KeyPair keygen_from_rho_sigma(std::span<const std::uint8_t, 32> rho,
                              std::span<const std::uint8_t, 32> sigma,
                              std::span<const std::uint8_t, 32> z, KeyGenTrace* trace) {
  KeyPair kp{};
  Wiped<PolyVec> s, e;
  for (int i = 0; i < kK; ++i)
    sample_cbd((*s)[i], sigma, static_cast<std::uint8_t>(i));
  for (int i = 0; i < kK; ++i)
    sample_cbd((*e)[i], sigma, static_cast<std::uint8_t>(kK + i));
  if (trace != nullptr) {
    encode_trace_vec(*s, trace->s);
    encode_trace_vec(*e, trace->e);
  }
  for (int i = 0; i < kK; ++i) {
    ntt((*s)[i]);
    ntt((*e)[i]);
  }
  if (trace != nullptr) {
    encode_trace_vec(*s, trace->s_hat);
    encode_trace_vec(*e, trace->e_hat);
  }
  // t̂ = Â ∘ ŝ + ê, with Â[i, j] = SampleNTT(ρ ‖ j ‖ i).
  PolyVec t_hat;
  Wiped<Poly> acc;
  for (int i = 0; i < kK; ++i) {
    acc->fill(0);
    for (int j = 0; j < kK; ++j) {
      Poly a;
      sample_ntt(a, rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
      if (trace != nullptr) encode12(a, trace->a_hat.data() + (i * kK + j) * kPolyBytes);
      basemul_acc(*acc, a, (*s)[j]);
    }
    for (int n = 0; n < kN; ++n) {
      // (Σ â·ŝ)·R^-1 times R^2·R^-1 is Σ â·ŝ; |acc| < 6q keeps the product in range.
      const std::int16_t prod = fqmul((*acc)[n], kMontSquared);
      t_hat[i][n] = barrett_reduce(static_cast<std::int16_t>(prod + (*e)[i][n]));
    }
  }
  if (trace != nullptr) encode_trace_vec(t_hat, trace->t_hat);

  // ek = ByteEncode_12(t̂) ‖ ρ; dk = ByteEncode_12(ŝ) ‖ ek ‖ H(ek) ‖ z.
  encode_polyvec(t_hat, kp.ek.data());
  std::memcpy(kp.ek.data() + kPolyVecBytes, rho.data(), 32);
  std::uint8_t* dk = kp.dk.data();
  encode_polyvec(*s, dk);
  std::memcpy(dk + kPolyVecBytes, kp.ek.data(), kEncapsulationKeySize);
  const auto h = hash_h(kp.ek);
  std::memcpy(dk + kPolyVecBytes + kEncapsulationKeySize, h.data(), 32);
  std::memcpy(dk + kPolyVecBytes + kEncapsulationKeySize + 32, z.data(), 32);
  return kp;
}

}  // namespace detail

KeyPair keygen(std::span<const std::uint8_t, kSeedSize> seed) {
  Wiped<std::array<std::uint8_t, 64>> rho_sigma;
  expand_seed_into(seed.first<32>(), *rho_sigma);
  const std::span<const std::uint8_t, 64> rs(*rho_sigma);
  return detail::keygen_from_rho_sigma(rs.first<32>(), rs.last<32>(), seed.last<32>());
}

bool ek_passes_modulus_check(std::span<const std::uint8_t, kEncapsulationKeySize> ek) noexcept {
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < kPolyVecBytes; i += 3) {
    const std::uint32_t a0 = ek[i] | ((ek[i + 1] & 0x0fu) << 8);
    const std::uint32_t a1 = (ek[i + 1] >> 4) | (static_cast<std::uint32_t>(ek[i + 2]) << 4);
    // The top bit of (q - 1 - a) is set exactly when a >= q.
    bad |= ((kQ - 1 - a0) | (kQ - 1 - a1)) >> 31;
  }
  return bad == 0;
}

// Algorithm 17, ML-KEM.Encaps_internal(ek, m), after the modulus check of section 7.2.
std::optional<Encapsulation> encaps(std::span<const std::uint8_t, kEncapsulationKeySize> ek,
                                    std::span<const std::uint8_t, 32> m) {
  std::optional<Encapsulation> result;
  if (!ek_passes_modulus_check(ek)) return result;
  result.emplace();
  PolyVec t_hat;
  decode_polyvec(ek.data(), t_hat);
  const auto h = detail::hash_h(ek);
  Wiped<std::array<std::uint8_t, 64>> kr;  // (K, r) = G(m ‖ H(ek))
  crypto::detail::sha3_512({m, h}, *kr);
  const std::span<const std::uint8_t, 64> k_r(*kr);
  pke_encrypt(t_hat, ek.subspan<kPolyVecBytes, 32>(), m, k_r.last<32>(), result->ct);
  std::memcpy(result->ss.data(), kr->data(), kSharedSecretSize);
  return result;
}

// Algorithm 18, ML-KEM.Decaps_internal(dk, c). The input check of section 7.3 on dk (its
// copy of H(ek)) is not made: this API has no failure, and dk comes from keygen.
SharedSecret decaps(std::span<const std::uint8_t, kDecapsulationKeySize> dk,
                    std::span<const std::uint8_t, kCiphertextSize> ct) {
  const auto dk_pke = dk.first<kPolyVecBytes>();
  const auto ek_pke = dk.subspan<kPolyVecBytes, kEncapsulationKeySize>();
  const auto h = dk.subspan<kPolyVecBytes + kEncapsulationKeySize, 32>();
  const auto z = dk.last<32>();

  Wiped<std::array<std::uint8_t, 32>> m_prime;
  pke_decrypt(dk_pke, ct, *m_prime);
  Wiped<std::array<std::uint8_t, 64>> kr;  // (K', r') = G(m' ‖ h)
  crypto::detail::sha3_512({*m_prime, h}, *kr);
  Wiped<std::array<std::uint8_t, 32>> k_bar;  // K̄ = J(z ‖ c)
  {
    crypto::detail::Shake256 j;
    j.absorb(z);
    j.absorb(ct);
    j.squeeze(*k_bar);
  }
  PolyVec t_hat;
  decode_polyvec(ek_pke.data(), t_hat);
  Wiped<std::array<std::uint8_t, kCiphertextSize>> ct_prime;
  const std::span<const std::uint8_t, 64> k_r(*kr);
  pke_encrypt(t_hat, ek_pke.subspan<kPolyVecBytes, 32>(), *m_prime, k_r.last<32>(), *ct_prime);

  const std::uint8_t equal = ct_equal_mask(ct, *ct_prime);
  SharedSecret out;
  ct_select(out.span(), k_r.first<32>(), *k_bar, equal);
  return out;
}

}  // namespace orvalin::platform::crypto::mlkem768
