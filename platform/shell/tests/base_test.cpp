// The shell's GUI-free logic: the asset lookup rule, the permission check, semantic
// versions, release manifests and minisign signatures (made by Debian's minisign).

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/shell/assets.hpp"
#include "orvalin/platform/shell/permissions.hpp"
#include "orvalin/platform/shell/update.hpp"
#include "shell_test_support.hpp"

// Declared outside the namespaces because the definition has to match it there. The asset tests
// below use this table as their fixture.
const orvalin::platform::shell::AssetTable& shell_test_assets() noexcept;

namespace orvalin::platform::shell {
namespace {

using testing::MinisignKeys;

using LookupCase = testing::LookupCaseRow;

// Each row of the lookup table becomes a test of its own, so one failing path does not hide the
// others.
class AssetLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, FollowsTheServingRule) {
  AssetProvider provider(shell_test_assets());
  const LookupCase& c = GetParam();
  auto asset = provider.serve(c.request);
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->path, c.served);
  EXPECT_EQ(asset->mime_type, c.type);
  // The bytes are compared with a direct get of the expected path, so a row needs to name only the
  // path and not repeat the content.
  EXPECT_EQ(asset->bytes, provider.get(c.served).value());
}

INSTANTIATE_TEST_SUITE_P(Paths, AssetLookup,
                         ::testing::ValuesIn(std::vector<LookupCase>(
                             std::begin(testing::kLookupCases), std::end(testing::kLookupCases))));

// The first half checks that two paths give equal content; the second hashes a served script and
// looks for that digest among those the provider lists.
TEST(Assets, LogoPathsServeTheSameBytesAndScriptsCarryTheirDigests) {
  AssetProvider provider(shell_test_assets());
  EXPECT_EQ(provider.get("/favicon.png"), provider.get("/assets/logo-K7h8J9k0.png"));
  auto script = provider.get("/assets/app-Q1w2E3r4.js").value();
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), script.data(), script.size());
  std::string source = "'sha256-" + crypto::to_base64(digest) + "'";
  auto digests = provider.script_digests();
  EXPECT_NE(std::find(digests.begin(), digests.end(), source), digests.end());
  // The length adds up as 8 characters for the opening quote and "sha256-", 44 for the base64 of
  // 32 bytes and 1 for the closing quote.
  EXPECT_EQ(source.size(), 53u);
}

// Covers three kinds of damage: bytes that are no valid stream, a stream cut one byte short, and a
// complete stream with one byte after its end. The last shows that leftover input is an error too.
TEST(Assets, BodyThatDoesNotDecompressCountsAsMissing) {
  static const std::uint8_t kGarbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  // Decoded from the intact table, this is the reference for the fallback further down.
  auto index = AssetProvider(shell_test_assets()).get("/index.html").value();
  std::vector<std::uint8_t> stored;  // the entry page's stream from the generated table
  for (const AssetEntry& e : shell_test_assets().entries)
    if (e.path == "/index.html") stored.assign(e.brotli.begin(), e.brotli.end());
  std::vector<std::uint8_t> truncated(stored.begin(), stored.end() - 1);
  std::vector<std::uint8_t> trailing = stored;
  trailing.push_back(0);
  const AssetEntry entries[] = {
      {"/broken.js", kGarbage},
      {"/index.html", stored},
      {"/trailing.js", trailing},
      {"/truncated.js", truncated},
  };
  AssetProvider provider(AssetTable{entries, {}});
  EXPECT_FALSE(provider.get("/broken.js").has_value());
  EXPECT_FALSE(provider.get("/truncated.js").has_value());
  EXPECT_FALSE(provider.get("/trailing.js").has_value());
  // Unlike get, serve falls back to the entry page, so a damaged asset is answered like an unknown
  // path.
  auto served = provider.serve("/broken.js");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->path, "/index.html");
  EXPECT_EQ(served->bytes, index);
  // Without an entry page nothing answers an unknown path.
  const AssetEntry only_broken[] = {{"/broken.js", kGarbage}};
  EXPECT_FALSE(AssetProvider(AssetTable{only_broken, {}}).serve("/anything").has_value());
}

// Two kinds of bad input are told apart. An incomplete or non-hexadecimal escape stays as written,
// while escapes that decode to invalid UTF-8 become the replacement character, whose bytes are EF
// BF BD. ED A0 80 would encode a surrogate, which UTF-8 forbids, and each of its three bytes is
// replaced separately.
TEST(Assets, PercentDecoding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/%41b", "/Ab"},
      {"/a%2Eb", "/a.b"},
      {"/%4", "/%4"},
      {"/%zz", "/%zz"},
      {"/%C3%A9", "/\xC3\xA9"},
      {"/%C3", "/\xEF\xBF\xBD"},
      {"/%FF%FE", "/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/a%", "/a%"},
  };
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(percent_decode_path(in), out);
  }
}

// A grant needs three things at once: the operation is listed, the window label matches one of its
// patterns, and the caller is the application's own content. Each refusal below takes away one of
// them.
TEST(Permissions, OnlyOwnContentInAMatchingWindowIsGranted) {
  PermissionSet set;
  set.granted["window:minimize"] = {Grant{{"main"}}};
  // The first grant does not match "main" and the second does through its wildcard, so one
  // matching grant among several must be enough.
  set.granted["window:close"] = {Grant{{"other"}}, Grant{{"ma?n"}}};
  const Caller own{"main", "orvalin-app://localhost", true};
  EXPECT_TRUE(check_permission(set, "window:minimize", own).ok());
  EXPECT_TRUE(check_permission(set, "window:close", own).ok());
  // No grant names this operation. The full text is compared here because it has to tell the
  // operation, the origin and the window.
  auto refused = check_permission(set, "window:set_title", own);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "operation window:set_title is not allowed for origin orvalin-app://localhost in "
            "window main");
  EXPECT_FALSE(check_permission(set, "window:minimize", Caller{"second", own.origin, true}).ok());
  // The window label would match; the last field, false for foreign content, is what makes this
  // fail.
  auto foreign =
      check_permission(set, "window:minimize", Caller{"main", "http://127.0.0.1:8080", false});
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error().find("http://127.0.0.1:8080"), std::string::npos);
  EXPECT_FALSE(check_permission(PermissionSet{}, "window:minimize", own).ok());
}

// A pattern has to cover the whole text. "?" stands for exactly one character, so "m?in" matches
// "main" but not "min", while "*" may also stand for none, so it matches the empty text.
TEST(Permissions, GlobPatterns) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"main", "main", true}, {"main", "mainx", false}, {"main", "mai", false},
      {"*", "", true},        {"*", "main", true},      {"m*n", "main", true},
      {"m?in", "main", true}, {"m?in", "min", false},   {"*a*", "main", true},
      {"", "", true},         {"", "main", false},      {"**", "x", true},
  };
  for (auto [pattern, text, expected] : cases) {
    SCOPED_TRACE(std::string(pattern) + " ~ " + std::string(text));
    EXPECT_EQ(glob_match(pattern, text), expected);
  }
}

// The refused cases cover leading zeros, a wrong count of numbers, empty identifiers and a number
// too large for 64 bits. "v1.0.0" is refused here because stripping the "v" is left to
// parse_manifest.
TEST(SemVer, ParsesStrictSemanticVersions) {
  const std::pair<std::string_view, bool> cases[] = {
      {"0.1.43", true},        {"1.0.0-alpha.1", true},
      {"1.0.0+build.5", true}, {"1.0.0-rc.1+b", true},
      {"01.0.0", false},       {"1.0", false},
      {"1.0.0.0", false},      {"v1.0.0", false},
      {"1.0.0-", false},       {"1.0.0-01", false},
      {"1.0.0-a..b", false},   {"", false},
      {"1.x.0", false},        {"99999999999999999999.0.0", false},
  };
  for (auto [text, ok] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SemVer::parse(text).ok(), ok);
  }
  // Printing a parsed version must give back pre-release and build with their separators.
  EXPECT_EQ(SemVer::parse("1.2.3-rc.1+b7")->to_string(), "1.2.3-rc.1+b7");
}

TEST(SemVer, PrecedenceFollowsTheSpecification) {
  // semver.org 2.0.0, section 11.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0"};
  // Neighbours are compared in both directions, so a comparison that gives the right sign only one
  // way round is caught. The pair beta.2 and beta.11 would fail if numeric identifiers were
  // compared as plain text.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(ordered[i]);
    EXPECT_LT(compare(*SemVer::parse(ordered[i]), *SemVer::parse(ordered[i + 1])), 0);
    EXPECT_GT(compare(*SemVer::parse(ordered[i + 1]), *SemVer::parse(ordered[i])), 0);
  }
  EXPECT_EQ(compare(*SemVer::parse("0.1.43"), *SemVer::parse("0.1.43+other")), 0);
  EXPECT_LT(compare(*SemVer::parse("0.1.43"), *SemVer::parse("0.1.44")), 0);
  // As text "43" would sort below "9", so this holds only if the patch is compared as a number.
  EXPECT_GT(compare(*SemVer::parse("0.1.43"), *SemVer::parse("0.1.9")), 0);
}

// The tests of this suite share one set of keys, made before the first and deleted after the last.
// They must leave it unchanged; a test that needs another key edits a copy.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new MinisignKeys(); }
  static void TearDownTestSuite() { delete keys_; }
  static MinisignKeys* keys_;
};
MinisignKeys* Minisign::keys_ = nullptr;

TEST_F(Minisign, VerifiesPrehashedAndLegacySignatures) {
  std::string data = "package bytes\n";
  // False signs a digest of the data and true the data itself; the verifier has to tell them apart
  // from the signature alone.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    std::string sig = keys_->sign(data, "timestamp:1 file:package", legacy);
    auto trusted = minisign_verify(keys_->key(), sig, testing::bytes_of(data));
    ASSERT_TRUE(trusted.ok()) << trusted.error();
    // The comment must come back without its prefix, exactly as it was given to the signer.
    EXPECT_EQ(*trusted, "timestamp:1 file:package");
  }
  // The build setting's form: base64 of the whole key file.
  auto from_b64 = MinisignKey::parse_base64(keys_->public_key_b64());
  ASSERT_TRUE(from_b64.ok());
  EXPECT_EQ(from_b64->key_id, keys_->key().key_id);
  // minisign writes the key id without leading zeros, so the file's length varies.
  EXPECT_EQ(crypto::from_base64(keys_->public_key_b64()),
            std::optional(testing::bytes_of(keys_->public_key_text())));
}

// Changes one input at a time and checks the reason as well as the refusal, so a case cannot pass
// because some other check happened to fail.
TEST_F(Minisign, RefusesEveryAlteration) {
  std::string data = "package bytes\n";
  std::string sig = keys_->sign(data, "trusted", false);
  auto data_bytes = testing::bytes_of(data);
  // The ASSERT inside leaves only this lambda when it fails, so the cases after it still run.
  const auto refused = [&](const MinisignKey& key, const std::string& s,
                           std::span<const std::uint8_t> d, std::string_view why) {
    auto r = minisign_verify(key, s, d);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
  };
  auto flipped = data_bytes;
  // A single flipped bit, with the length unchanged, must already break the signature.
  flipped[3] ^= 1;
  refused(keys_->key(), sig, flipped, "does not verify");
  auto shorter = data_bytes;
  shorter.pop_back();
  refused(keys_->key(), sig, shorter, "does not verify");
  auto longer = data_bytes;
  longer.push_back('x');
  refused(keys_->key(), sig, longer, "does not verify");
  std::vector<std::uint8_t> empty;
  refused(keys_->key(), sig, empty, "does not verify");
  // The key id is compared before any signature, so this gives its own message and does not reach
  // the cryptographic check.
  refused(keys_->other_key(), sig, data_bytes, "key id mismatch");
  // The other key under this key's id: the signature itself fails.
  MinisignKey impostor = keys_->other_key();
  impostor.key_id = keys_->key().key_id;
  refused(impostor, sig, data_bytes, "does not verify");
  std::string edited = sig;
  // The replacement has the same 24 characters but for the last letter. The package signature
  // still holds, so only the second signature, which covers the comment, can catch the edit.
  edited.replace(edited.find("trusted comment: trusted"), 24, "trusted comment: trustee");
  refused(keys_->key(), edited, data_bytes, "trusted comment does not verify");
  refused(keys_->key(), "", data_bytes, "not a minisign signature");
  refused(keys_->key(), sig.substr(0, sig.size() / 2), data_bytes, "not a minisign signature");
}

// The signature text here would not verify, but that does not matter: parse_manifest undoes the
// outer base64 and leaves the content to install.
TEST(Manifest, ReadsTheTargetEntry) {
  std::string sig_b64 =
      crypto::to_base64(testing::bytes_of("untrusted comment: x\nAA\ntrusted comment: y\nAA\n"));
  std::string good = R"({"version":"0.2.0","notes":"n","pub_date":"2026-12-01T00:00:00Z",
    "platforms":{")" +
                     std::string(update_target()) + R"(":{"url":"https://h/p","signature":")" +
                     sig_b64 + R"("}}})";
  auto m = parse_manifest(good);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version.to_string(), "0.2.0");
  EXPECT_EQ(m->url, "https://h/p");
  EXPECT_EQ(m->notes, "n");
  // The field must hold the decoded signature file, not the base64 from the manifest.
  EXPECT_NE(m->signature.find("trusted comment: y"), std::string::npos);
  // Each text fails at a different check, in the order parse_manifest makes them as far as
  // possible: "AA==" is valid base64, for instance, so the plain http address is what gets refused
  // there. The last row shows that a repeated key makes the whole document unreadable.
  const std::pair<std::string, std::string_view> bad[] = {
      {"[]", "not a JSON object"},
      {R"({"version":"x","platforms":{}})", "not a semantic version"},
      {R"({"version":"0.2.0"})", "no platforms"},
      {R"({"version":"0.2.0","platforms":{"other":{"url":"https://h","signature":"AA=="}}})",
       "offers nothing"},
      {R"({"version":"0.2.0","platforms":{")" + std::string(update_target()) +
           R"(":{"url":"http://h/p","signature":"AA=="}}})",
       "not https"},
      {R"({"version":"0.2.0","platforms":{")" + std::string(update_target()) +
           R"(":{"url":"https://h/p","signature":"@@"}}})",
       "not valid base64"},
      {R"({"version":"0.2.0","version":"0.3.0","platforms":{}})", "not a JSON object"},
  };
  for (const auto& [text, why] : bad) {
    SCOPED_TRACE(text);
    auto r = parse_manifest(text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
  }
}

// The origin the page's policy lets it reach: https only, and nothing that could add a
// directive or a source of its own.
TEST(Manifest, UpdateOriginIsTheEndpointsHttpsOriginOnly) {
  // The accepted rows lose path, query and fragment but keep a port, also after a bracketed IPv6
  // address. The refused ones have another scheme or spelling of it, an empty authority, a user
  // part, or characters that could end a policy source and begin another.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://orvalin.app/updates/latest.json", "https://orvalin.app"},
      {"https://127.0.0.1:8443/updates/latest.json", "https://127.0.0.1:8443"},
      {"https://[::1]:8443/updates/latest.json", "https://[::1]:8443"},
      {"https://orvalin.app", "https://orvalin.app"},
      {"https://orvalin.app?x#y", "https://orvalin.app"},
      {"http://orvalin.app/updates/latest.json", std::nullopt},
      {"HTTPS://orvalin.app/", std::nullopt},
      {"https:///updates/latest.json", std::nullopt},
      {"https://user@orvalin.app/", std::nullopt},
      {"https://orvalin.app;script-src */", std::nullopt},
      {"https://orvalin.app *", std::nullopt},
      {"https://orvalin.app\"><script>/", std::nullopt},
  };
  for (const auto& [endpoint, origin] : cases) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(update_origin(endpoint), origin);
  }
}

}  // namespace
}  // namespace orvalin::platform::shell
