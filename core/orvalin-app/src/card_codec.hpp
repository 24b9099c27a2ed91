#pragma once

// How the account's records write a contact's card.

#include <utility>

#include "json_writer.hpp"
#include "orvalin/client/contact_card.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/json/reader.hpp"

namespace orvalin::app::detail {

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
    static constexpr JsonWriter::Key kBundle{"bundle"}, kAccountId{"account_id"},
        kIdentity{"identity_ed25519"}, kCurve{"curve25519"}, kEd{"ed25519"},
        kOneTime{"one_time_key"}, kFallback{"fallback"}, kPqKem{"pq_kem"}, kSignature{"signature"},
        kDevice{"device_pub"};
    const auto& b = card.bundle;
    w.begin_object();
    w.key(kBundle);
    w.begin_object();
    w.key(kAccountId);
    w.bytes(b.account_id);
    w.key(kIdentity);
    w.bytes(b.identity_ed25519);
    w.key(kCurve);
    w.bytes(b.curve25519);
    w.key(kEd);
    w.bytes(b.ed25519);
    w.key(kOneTime);
    w.bytes(b.one_time_key);
    w.key(kFallback);
    if (b.fallback) {
      w.bytes(*b.fallback);
    } else {
      w.null();
    }
    w.key(kPqKem);
    w.bytes(b.pq_kem);
    w.key(kSignature);
    w.bytes(b.signature);
    w.end_object();
    w.key(kDevice);
    w.bytes(card.device_pub);
    w.end_object();
  }
};

}  // namespace orvalin::app::detail
