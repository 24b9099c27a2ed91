#include "codec.hpp"

#include <algorithm>

namespace orvalin::platform::olm::detail {
namespace {

constexpr std::uint64_t kRatchetKeyTag = 0x0A;
constexpr std::uint64_t kChainIndexTag = 0x10;
constexpr std::uint64_t kCiphertextTag = 0x22;
constexpr std::uint64_t kOneTimeKeyTag = 0x0A;
constexpr std::uint64_t kBaseKeyTag = 0x12;
constexpr std::uint64_t kIdentityKeyTag = 0x1A;
constexpr std::uint64_t kMessageTag = 0x22;

class Reader {
 public:
  explicit Reader(crypto::Bytes bytes) noexcept : bytes_(bytes) {}
  bool done() const noexcept { return pos_ == bytes_.size(); }

  // Minimal encodings only: the encoders on both sides never pad a varint, and refusing
  // the padded forms keeps one byte string per message.
  std::optional<std::uint64_t> varint() noexcept {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (pos_ == bytes_.size()) return std::nullopt;
      const std::uint8_t byte = bytes_[pos_++];
      const std::uint64_t bits = byte & 0x7F;
      if (shift == 63 && bits > 1) return std::nullopt;
      value |= bits << shift;
      if ((byte & 0x80) == 0) {
        if (byte == 0 && shift != 0) return std::nullopt;
        return value;
      }
    }
    return std::nullopt;
  }

  std::optional<crypto::Bytes> string() noexcept {
    const auto length = varint();
    if (!length || *length > bytes_.size() - pos_) return std::nullopt;
    const crypto::Bytes out = bytes_.subspan(pos_, static_cast<std::size_t>(*length));
    pos_ += static_cast<std::size_t>(*length);
    return out;
  }

 private:
  crypto::Bytes bytes_;
  std::size_t pos_ = 0;
};

bool take_key(crypto::Bytes value, Curve25519PublicKey& out) noexcept {
  if (value.size() != out.size()) return false;
  std::copy(value.begin(), value.end(), out.begin());
  return true;
}

// Walks the pairs of a payload. Known tags must carry their own type and appear once;
// unknown tags of either type are skipped, as libolm does.
template <class OnField>
bool walk_payload(crypto::Bytes payload, OnField&& on_field) noexcept {
  Reader reader(payload);
  while (!reader.done()) {
    const auto tag = reader.varint();
    if (!tag) return false;
    switch (*tag & 7) {
      case 0: {
        const auto value = reader.varint();
        if (!value || !on_field(*tag, *value, crypto::Bytes{})) return false;
        break;
      }
      case 2: {
        const auto value = reader.string();
        if (!value || !on_field(*tag, 0, *value)) return false;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::uint8_t version_byte(ProtocolVersion version) noexcept {
  return version == ProtocolVersion::kV1 ? kVersionByteV1 : kVersionByteV2;
}

std::optional<ProtocolVersion> version_from_byte(std::uint8_t byte) noexcept {
  if (byte == kVersionByteV1) return ProtocolVersion::kV1;
  if (byte == kVersionByteV2) return ProtocolVersion::kV2;
  return std::nullopt;
}

std::size_t mac_size(ProtocolVersion version) noexcept {
  return version == ProtocolVersion::kV1 ? 8 : 32;
}

std::optional<NormalFields> decode_normal(crypto::Bytes message) noexcept {
  if (message.empty()) return std::nullopt;
  const auto version = version_from_byte(message[0]);
  if (!version) return std::nullopt;
  const std::size_t mac_length = mac_size(*version);
  if (message.size() < 1 + mac_length) return std::nullopt;
  NormalFields fields{};
  fields.version = *version;
  fields.authenticated = message.first(message.size() - mac_length);
  fields.mac = message.last(mac_length);
  bool have_key = false, have_index = false, have_ciphertext = false;
  const bool walked =
      walk_payload(fields.authenticated.subspan(1),
                   [&](std::uint64_t tag, std::uint64_t number, crypto::Bytes string) noexcept {
                     if (tag == kRatchetKeyTag) {
                       if (have_key || !take_key(string, fields.ratchet_key)) return false;
                       have_key = true;
                     } else if (tag == kChainIndexTag) {
                       if (have_index || number > UINT32_MAX) return false;
                       fields.chain_index = static_cast<std::uint32_t>(number);
                       have_index = true;
                     } else if (tag == kCiphertextTag) {
                       if (have_ciphertext) return false;
                       fields.ciphertext = string;
                       have_ciphertext = true;
                     }
                     return true;
                   });
  if (!walked || !have_key || !have_index || !have_ciphertext) return std::nullopt;
  return fields;
}

std::optional<PreKeyFields> decode_pre_key(crypto::Bytes message) noexcept {
  if (message.empty()) return std::nullopt;
  const auto version = version_from_byte(message[0]);
  if (!version) return std::nullopt;
  PreKeyFields fields{};
  fields.version = *version;
  bool have_one_time = false, have_base = false, have_identity = false, have_inner = false;
  const bool walked = walk_payload(
      message.subspan(1), [&](std::uint64_t tag, std::uint64_t, crypto::Bytes string) noexcept {
        if (tag == kOneTimeKeyTag) {
          if (have_one_time || !take_key(string, fields.one_time_key)) return false;
          have_one_time = true;
        } else if (tag == kBaseKeyTag) {
          if (have_base || !take_key(string, fields.base_key)) return false;
          have_base = true;
        } else if (tag == kIdentityKeyTag) {
          if (have_identity || !take_key(string, fields.identity_key)) return false;
          have_identity = true;
        } else if (tag == kMessageTag) {
          if (have_inner) return false;
          fields.inner = string;
          have_inner = true;
        }
        return true;
      });
  if (!walked || !have_one_time || !have_base || !have_identity || !have_inner) {
    return std::nullopt;
  }
  const auto inner = decode_normal(fields.inner);
  if (!inner || inner->version != fields.version) return std::nullopt;
  return fields;
}

namespace {

std::size_t varint_size(std::uint64_t v) noexcept {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7)
    ++n;
  return n;
}

std::uint8_t* write_varint(std::uint8_t* out, std::uint64_t value) noexcept {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

std::uint8_t* write_key(std::uint8_t* out, std::uint64_t tag, const Curve25519PublicKey& key) {
  out = write_varint(out, tag);
  out = write_varint(out, key.size());
  return std::copy(key.begin(), key.end(), out);
}

constexpr std::size_t kKeyFieldSize = 1 + 1 + 32;

}  // namespace

MessageLayout plan_message(ProtocolVersion version, std::uint32_t chain_index,
                           std::size_t ciphertext_size, bool pre_key) noexcept {
  MessageLayout layout;
  layout.normal_size = 1 + kKeyFieldSize + 1 + varint_size(chain_index) + 1 +
                       varint_size(ciphertext_size) + ciphertext_size + mac_size(version);
  layout.normal_offset = pre_key ? 1 + 3 * kKeyFieldSize + 1 + varint_size(layout.normal_size) : 0;
  layout.ciphertext_offset =
      layout.normal_offset + layout.normal_size - mac_size(version) - ciphertext_size;
  layout.size = layout.normal_offset + layout.normal_size;
  return layout;
}

void write_message_fields(std::span<std::uint8_t> out, const MessageLayout& layout,
                          ProtocolVersion version, const Curve25519PublicKey& ratchet_key,
                          std::uint32_t chain_index, std::size_t ciphertext_size,
                          const PreKeyIds* pre_key) noexcept {
  std::uint8_t* p = out.data();
  if (pre_key) {
    *p++ = version_byte(version);
    p = write_key(p, kOneTimeKeyTag, pre_key->one_time_key);
    p = write_key(p, kBaseKeyTag, pre_key->base_key);
    p = write_key(p, kIdentityKeyTag, pre_key->identity_key);
    p = write_varint(p, kMessageTag);
    p = write_varint(p, layout.normal_size);
  }
  *p++ = version_byte(version);
  p = write_key(p, kRatchetKeyTag, ratchet_key);
  p = write_varint(p, kChainIndexTag);
  p = write_varint(p, chain_index);
  p = write_varint(p, kCiphertextTag);
  write_varint(p, ciphertext_size);
}

}  // namespace orvalin::platform::olm::detail
