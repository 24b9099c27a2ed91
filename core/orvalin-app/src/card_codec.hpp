#pragma once

// How the account's records write a contact's card.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json_writer.hpp"
#include "orvalin/client/contact_card.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/json/reader.hpp"

namespace orvalin::app::detail {

// A record's member names as keys for the writer, made once.
template <std::size_t N>
constexpr std::array<JsonWriter::Key, N> keys_of(const std::array<std::string_view, N>& names) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<JsonWriter::Key, N>{JsonWriter::Key(names[I])...};
  }
  (std::make_index_sequence<N>());
}

inline constexpr auto kCardKeys = keys_of(client::ContactCard::kFieldNames);
inline constexpr auto kBundleKeys = keys_of(session::SignedPreKeyBundle::kFieldNames);

// A contact's card as the directory serves it, members in the same order, but with its
// byte strings in base64, as the snapshot writes bytes; the card reader takes both forms,
// so cards saved with arrays of numbers read as they are.
struct CardCodec {
  static bool read(const platform::json::Value& v, client::ContactCard& out) {
    auto parsed = client::ContactCard::from_json(v);
    if (!parsed) return false;
    out = std::move(*parsed);
    return true;
  }
  // Straight from the text: a card is mostly its keys in base64, which a parsed tree
  // would copy a character at a time.
  static bool read(platform::json::Reader& r, client::ContactCard& out) {
    return client::ContactCard::read(r, out);
  }
  static void write(JsonWriter& w, const client::ContactCard& card) {
    using Bundle = session::SignedPreKeyBundle;
    w.begin_object();
    w.key(kCardKeys[0]);
    w.begin_object();
    Bundle::each_field(card.bundle, [&](std::size_t i, const auto& field) {
      w.key(kBundleKeys[i]);
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>,
                                   std::optional<session::Key32>>) {
        if (field) {
          w.bytes(*field);
        } else {
          w.null();
        }
      } else {
        w.bytes(field);
      }
      return true;
    });
    w.end_object();
    w.key(kCardKeys[1]);
    w.bytes(card.device_pub);
    w.end_object();
  }
};

}  // namespace orvalin::app::detail
