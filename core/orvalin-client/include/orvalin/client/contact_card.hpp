#pragma once

// The contact card: what a peer needs to reach this account, as the exact JSON bytes that
// are signed, published and kept per contact.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "orvalin/client/client_error.hpp"
#include "orvalin/keys/keys.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/json/reader.hpp"
#include "orvalin/result.hpp"
#include "orvalin/session/session.hpp"

namespace orvalin::client {

struct ContactCard {
  session::SignedPreKeyBundle bundle;
  keys::DevicePublicKey device_pub{};

  // The members' names in every form of a card, in the order of the fields above; the
  // bundle's own are SignedPreKeyBundle::kFieldNames.
  static constexpr std::array<std::string_view, 2> kFieldNames = {"bundle", "device_pub"};

  // {"bundle":{...},"device_pub":[...]}, compact, these two keys in this order.
  platform::json::Value to_json_value() const;
  std::vector<std::uint8_t> to_json() const;

  // An object with "bundle" and "device_pub" in any order (other members skipped), or an
  // array of exactly those two values. MalformedFrame for anything else.
  static Result<ContactCard, ClientError> from_json(const platform::json::Value& value);
  // The whole text must be one card; white space around it is allowed, nothing else.
  static Result<ContactCard, ClientError> from_json_text(std::string_view text);
  // The same for fetched bytes, which must also be UTF-8.
  static Result<ContactCard, ClientError> from_json_bytes(std::span<const std::uint8_t> bytes);
  // What from_json() accepts, read by a pull reader from a stored record without parsed
  // nodes; false, with the reader failed, for anything else.
  static bool read(platform::json::Reader& r, ContactCard& out);

  bool operator==(const ContactCard&) const = default;
};

}  // namespace orvalin::client
