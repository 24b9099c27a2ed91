#include "orvalin/client/contact_card.hpp"

#include <string>

#include "orvalin/fatal.hpp"

namespace orvalin::client {

namespace json = platform::json;

json::Value ContactCard::to_json_value() const {
  json::Value v = json::Value::object();
  v[kFieldNames[0]] = bundle.to_json();
  v[kFieldNames[1]] = json::from_bytes(device_pub);
  return v;
}

std::vector<std::uint8_t> ContactCard::to_json() const {
  std::string text;
  try {
    text = json::dump(to_json_value());
  } catch (...) {
    fatal("a ContactCard always serializes");
  }
  return {text.begin(), text.end()};
}

Result<ContactCard, ClientError> ContactCard::from_json(const json::Value& value) {
  const json::Value* bundle = nullptr;
  const json::Value* device = nullptr;
  if (value.is_object()) {
    auto b = value.find(kFieldNames[0]);
    auto d = value.find(kFieldNames[1]);
    if (b == value.end() || d == value.end()) return Err(ClientError::MalformedFrame);
    bundle = &*b;
    device = &*d;
  } else if (value.is_array() && value.size() == 2) {
    bundle = &value[0];
    device = &value[1];
  } else {
    return Err(ClientError::MalformedFrame);
  }

  auto device_pub = json::to_stored_byte_array<keys::kDeviceKeySize>(*device);
  if (!device_pub) return Err(ClientError::MalformedFrame);
  auto parsed = session::SignedPreKeyBundle::from_json(*bundle);
  if (!parsed) return Err(ClientError::MalformedFrame);
  return ContactCard{std::move(parsed).value(), *device_pub};
}

bool ContactCard::read(json::Reader& r, ContactCard& out) {
  ContactCard card;
  bool bundle = false;
  bool device = false;
  const auto read_bundle = [&] {
    bundle = true;
    return session::SignedPreKeyBundle::read(r, card.bundle);
  };
  const auto read_device = [&] {
    device = true;
    return r.bytes(std::span(card.device_pub));
  };
  bool ok;
  if (r.next_is_array()) {
    std::size_t n = 0;
    ok = r.array([&](std::size_t i) {
      ++n;
      if (i == 0) return read_bundle();
      return i == 1 && read_device();
    });
    ok = ok && n == 2;
  } else {
    ok = r.object([&](std::string_view name) {
      if (name == kFieldNames[0]) return read_bundle();
      if (name == kFieldNames[1]) return read_device();
      return r.skip();
    });
  }
  if (!ok || !bundle || !device) return false;
  out = std::move(card);
  return true;
}

Result<ContactCard, ClientError> ContactCard::from_json_text(std::string_view text) {
  // Refuse mode: a repeated member anywhere, in the card or its bundle, is an error.
  auto value = json::parse(text, json::Duplicates::Refuse);
  if (!value) return Err(ClientError::MalformedFrame);
  return from_json(*value);
}

Result<ContactCard, ClientError> ContactCard::from_json_bytes(std::span<const std::uint8_t> bytes) {
  // The strict parser refuses text that is not UTF-8.
  return from_json_text(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace orvalin::client
