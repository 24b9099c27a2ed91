// Passphrase backups: the snapshot sealed under a key derived from a passphrase, behind a
// header that says how to derive it. Version 2 (Argon2id) is written; versions 1 (PBKDF2)
// and 2 are read.

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/kdf.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "utf8.hpp"

namespace orvalin::app {
namespace {

using platform::crypto::SecretArray;
using BackupKey = SecretArray<32>;

constexpr std::string_view kMagicV1 = "ORVLBAK1";
constexpr std::string_view kMagicV2 = "ORVLBAK2";
// What every version's magic starts with; the digit after it is the version.
constexpr std::string_view kMagicStem = "ORVLBAK";
constexpr std::size_t kMagicSize = 8;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHeaderV1 = kMagicSize + kSaltSize;
// Version 2: magic, format byte, then m, t and p as 32-bit little-endian words, then salt.
constexpr std::size_t kFormatOffset = kMagicSize;
constexpr std::size_t kParamSize = 4;
constexpr std::size_t kMemoryOffset = kFormatOffset + 1;
constexpr std::size_t kPassesOffset = kMemoryOffset + kParamSize;
constexpr std::size_t kLanesOffset = kPassesOffset + kParamSize;
constexpr std::size_t kSaltOffsetV2 = kLanesOffset + kParamSize;
constexpr std::size_t kHeaderV2 = kSaltOffsetV2 + kSaltSize;
static_assert(kHeaderV2 == 37, "the version 2 header is 37 bytes");
constexpr std::uint8_t kFormatV2 = 1;

constexpr std::uint32_t kPbkdf2Iterations = 210'000;

// What export writes: 64 MiB, three passes, one lane.
constexpr std::uint32_t kExportMemoryKib = 65'536;
constexpr std::uint32_t kExportPasses = 3;
constexpr std::uint32_t kExportLanes = 1;
// The most a file may ask of the importing machine, which derives the key before it can
// tell a real backup from a hostile one: four times the memory export uses and four times
// its work (memory times passes), so files made with stronger settings still open and
// none costs more than a few seconds. Lanes run one after another here and cost no more.
constexpr std::uint32_t kImportMaxMemoryKib = 4 * kExportMemoryKib;
constexpr std::uint64_t kImportMaxWork = 4 * std::uint64_t{kExportMemoryKib} * kExportPasses;
constexpr std::uint32_t kImportMaxLanes = 16;

constexpr std::size_t kMinPassphraseChars = 9;

// "512 messages, 1 attachment and 2 unfinished files".
std::string left_out_list(const AppController::LeftOut& left_out) {
  std::vector<std::string> parts;
  const auto count = [&](std::size_t n, std::string_view one, std::string_view many) {
    if (n != 0) parts.push_back(std::to_string(n) + ' ' + std::string(n == 1 ? one : many));
  };
  count(left_out.messages, "message", "messages");
  count(left_out.attachments, "attachment", "attachments");
  count(left_out.unfinished_files, "unfinished file", "unfinished files");
  count(left_out.shelves, "file of contacts and sessions", "files of contacts and sessions");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (std::size_t i = 0; i < kParamSize; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t get_u32_le(std::span<const std::uint8_t, kParamSize> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < kParamSize; ++i)
    value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  return value;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return std::equal(magic.begin(), magic.end(), bytes.begin(),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// The key a file's header asks for and the sealed snapshot after the header.
struct OpenPlan {
  BackupKey key;
  std::span<const std::uint8_t> sealed;
};

// Whether the header is one that a later version writes: a later file version, or a later
// header format of version 2.
bool newer_header(std::span<const std::uint8_t> file) {
  if (!starts_with(file, kMagicStem)) return false;
  const std::uint8_t version = file[kMagicStem.size()];
  if (version > static_cast<std::uint8_t>(kMagicV2.back()) && version <= '9') return true;
  return starts_with(file, kMagicV2) && file.size() > kFormatOffset &&
         file[kFormatOffset] > kFormatV2;
}

// BackupOpen when the header is not one this version reads, BackupNewer when a later
// version wrote it, BackupTooCostly when it asks for more than the import allows; each
// before any key is derived.
[[nodiscard]] Result<OpenPlan, AppError> plan_open(std::span<const std::uint8_t> file,
                                                   std::span<const std::uint8_t> passphrase) {
  const AppError unreadable(AppError::BackupOpen);
  if (file.size() < kMagicSize) return Err{unreadable};
  if (newer_header(file)) return Err{AppError(AppError::BackupNewer)};
  if (starts_with(file, kMagicV2)) {
    if (file.size() < kHeaderV2 || file[kFormatOffset] != kFormatV2) return Err{unreadable};
    const std::uint32_t m = get_u32_le(file.subspan<kMemoryOffset, kParamSize>());
    const std::uint32_t t = get_u32_le(file.subspan<kPassesOffset, kParamSize>());
    const std::uint32_t p = get_u32_le(file.subspan<kLanesOffset, kParamSize>());
    if (t < 1 || p < 1) return Err{unreadable};
    if (m > kImportMaxMemoryKib || std::uint64_t{m} * t > kImportMaxWork || p > kImportMaxLanes)
      return Err{AppError(AppError::BackupTooCostly)};
    auto key =
        derive_backup_key_argon2(passphrase, file.subspan<kSaltOffsetV2, kSaltSize>(), m, t, p);
    if (!key) return Err{unreadable};
    return OpenPlan{std::move(*key), file.subspan(kHeaderV2)};
  }
  if (starts_with(file, kMagicV1)) {
    if (file.size() < kHeaderV1) return Err{unreadable};
    return OpenPlan{derive_backup_key(passphrase, file.subspan<kMagicSize, kSaltSize>()),
                    file.subspan(kHeaderV1)};
  }
  return Err{unreadable};
}

}  // namespace

BackupKey derive_backup_key(std::span<const std::uint8_t> passphrase,
                            std::span<const std::uint8_t, 16> salt) {
  BackupKey key;
  const bool derived =
      platform::crypto::pbkdf2_hmac_sha512(passphrase, salt, kPbkdf2Iterations, key.span());
  ORVALIN_ASSERT(derived, "PBKDF2-HMAC-SHA512 derives a 32-byte backup key");
  return key;
}

Result<BackupKey, AppError> derive_backup_key_argon2(std::span<const std::uint8_t> passphrase,
                                                     std::span<const std::uint8_t, 16> salt,
                                                     std::uint32_t m, std::uint32_t t,
                                                     std::uint32_t p) {
  const AppError failed(AppError::BackupOpen);
  // Argon2's own bounds: lanes fit in 24 bits, and each lane needs at least 8 KiB.
  constexpr std::uint32_t kMaxLanes = 0xFF'FFFF;
  constexpr std::uint32_t kMinMemoryKibPerLane = 8;
  if (p < 1 || p > kMaxLanes || t < 1 || m < kMinMemoryKibPerLane ||
      std::uint64_t{m} < kMinMemoryKibPerLane * std::uint64_t{p})
    return Err{failed};
  BackupKey key;
  if (!platform::crypto::argon2id(passphrase, salt, {m, t, p}, key.span())) return Err{failed};
  return key;
}

Result<ResultValue, AppError> AppController::backup_export(const Command::BackupExport& command) {
  const std::span<const std::uint8_t> passphrase = command.passphrase;
  if (detail::count_code_points(std::string_view(reinterpret_cast<const char*>(passphrase.data()),
                                                 passphrase.size())) < kMinPassphraseChars)
    return Err{AppError(AppError::WeakPassphrase)};

  // The OS source cannot fail here: libsodium stops the process rather than hand out
  // bytes that are not random.
  const auto salt = platform::crypto::random_array<kSaltSize>();
  std::vector<std::uint8_t> sealed;
  LeftOut left_out;
  {
    auto key =
        derive_backup_key_argon2(passphrase, salt, kExportMemoryKib, kExportPasses, kExportLanes);
    ORVALIN_ASSERT(key, "Argon2id runs with the export parameters");
    // A group engine that cannot export fails the backup rather than leave the groups out.
    // Files kept apart are read back in: the backup carries the whole account in the form
    // earlier versions read too.
    auto snapshot = to_encrypted_snapshot(key->span(), Content::Inline, &left_out);
    if (!snapshot) return Err{snapshot.error()};
    sealed = std::move(*snapshot);
  }  // The key is wiped here.
  // Nothing is left out without the user's word, and never without saying what.
  if (!left_out.empty() && !command.leave_out_unreadable)
    return Err{AppError::backup_incomplete(
        "a backup would leave out " + left_out_list(left_out) +
        ". Try again once the account's files are back, or export without them.")};

  std::vector<std::uint8_t> file;
  file.reserve(kHeaderV2 + sealed.size());
  file.insert(file.end(), kMagicV2.begin(), kMagicV2.end());
  file.push_back(kFormatV2);
  put_u32_le(file, kExportMemoryKib);
  put_u32_le(file, kExportPasses);
  put_u32_le(file, kExportLanes);
  file.insert(file.end(), salt.begin(), salt.end());
  file.insert(file.end(), sealed.begin(), sealed.end());

  ResultValue out = ResultValue::object();
  out["data_b64"] = platform::crypto::to_base64(file);
  if (!left_out.empty()) {
    out["left_out"] = ResultValue{{"messages", left_out.messages},
                                  {"attachments", left_out.attachments},
                                  {"unfinished_files", left_out.unfinished_files},
                                  {"contact_and_session_files", left_out.shelves}};
    out["left_out_text"] =
        "This backup leaves out " + left_out_list(left_out) + ", which could not be read.";
  }
  return out;
}

Result<AppController, AppError> AppController::import_backup(
    std::unique_ptr<client::transport::Transport> transport, std::span<const std::uint8_t> file,
    std::string_view passphrase) {
  // The plan holds the key and wipes it when it goes, whether or not the snapshot opened.
  auto plan = plan_open(file, platform::crypto::as_bytes(passphrase));
  if (!plan) return Err{plan.error()};
  auto restored = from_encrypted_snapshot(std::move(transport), plan->sealed, plan->key.span());
  if (!restored) {
    if (restored.error().kind == AppError::BackupNewer) return Err{restored.error()};
    return Err{AppError(AppError::BackupOpen)};
  }
  restored->republish_card = true;
  // Whatever card the directory holds now was put there by the copy this one replaces.
  restored->client.take_over();
  return std::move(*restored);
}

}  // namespace orvalin::app
