// Test-only driver for the @noble/post-quantum cross-check (cross_check.mjs). One request
// a line on stdin, one answer a line on stdout, all in lower-case hex:
//   keygen <seed: 64 bytes>           -> <ek> <dk>
//   encaps <ek> <m: 32 bytes>         -> <ct> <ss>, or "refused" when ek fails the modulus check
//   decaps <dk> <ct>                  -> <ss>
//   check <ek>                        -> "ok" or "refused"
// A malformed request prints "error ..." and exits with status 2.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/mlkem768.hpp"

namespace {

namespace crypto = orvalin::platform::crypto;
namespace kem = orvalin::platform::crypto::mlkem768;

[[noreturn]] void fail(const std::string& what) {
  std::cout << "error " << what << std::endl;
  std::exit(2);
}

template <std::size_t N>
std::array<std::uint8_t, N> arg(std::istringstream& in, const char* name) {
  std::string text;
  in >> text;
  auto bytes = crypto::from_hex_fixed<N>(text);
  if (!bytes) fail(std::string("bad ") + name);
  return *bytes;
}

std::string hex(std::span<const std::uint8_t> b) {
  return crypto::to_hex(b);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "keygen") {
      const auto seed = arg<kem::kSeedSize>(in, "seed");
      const auto kp = kem::keygen(seed);
      std::cout << hex(kp.ek) << ' ' << hex(kp.dk.span()) << '\n';
    } else if (op == "encaps") {
      const auto ek = arg<kem::kEncapsulationKeySize>(in, "ek");
      const auto m = arg<32>(in, "m");
      const auto enc = kem::encaps(ek, m);
      if (enc) {
        std::cout << hex(enc->ct) << ' ' << hex(enc->ss.span()) << '\n';
      } else {
        std::cout << "refused\n";
      }
    } else if (op == "decaps") {
      const auto dk = arg<kem::kDecapsulationKeySize>(in, "dk");
      const auto ct = arg<kem::kCiphertextSize>(in, "ct");
      std::cout << hex(kem::decaps(dk, ct).span()) << '\n';
    } else if (op == "check") {
      const auto ek = arg<kem::kEncapsulationKeySize>(in, "ek");
      std::cout << (kem::ek_passes_modulus_check(ek) ? "ok" : "refused") << '\n';
    } else if (op.empty()) {
      continue;
    } else {
      fail("unknown request " + op);
    }
  }
  std::cout.flush();
  return 0;
}
