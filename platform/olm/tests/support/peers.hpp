#pragma once

// Two-party conversations for the tests: our sessions and libolm's behind one interface,
// so the same script runs libolm -> ours, ours -> libolm and ours -> ours.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libolm_peer.hpp"
#include "orvalin/platform/olm/account.hpp"
#include "orvalin/test_support/bytes.hpp"

namespace orvalin::platform::olm::testing {

struct Wire {
  std::uint64_t type;
  std::vector<std::uint8_t> bytes;
};

using test_support::bytes_of;

inline constexpr std::array<std::uint8_t, 32> kPickleKey = {
    0x50, 0x69, 0x63, 0x6b, 0x6c, 0x65, 0x20, 0x6b, 0x65, 0x79, 0x20, 0x66, 0x6f, 0x72, 0x20, 0x74,
    0x65, 0x73, 0x74, 0x73, 0x20, 0x6f, 0x6e, 0x6c, 0x79, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x2e, 0x21};

class Peer {
 public:
  virtual ~Peer() = default;
  virtual std::array<std::uint8_t, 32> identity_key() = 0;
  virtual std::array<std::uint8_t, 32> one_time_key() = 0;
  virtual void open_to(Peer& other) = 0;
  virtual Wire send(std::string_view text) = 0;
  virtual std::optional<std::string> receive(const Wire& wire) = 0;
  // Pickles the account and the session and continues from the restored copies.
  virtual void reload() = 0;
};

class OursPeer final : public Peer {
 public:
  explicit OursPeer(ProtocolVersion version) : version_(version), account_(Account::create()) {}
  std::array<std::uint8_t, 32> identity_key() override { return account_.curve25519_key(); }
  std::array<std::uint8_t, 32> one_time_key() override {
    const auto key = account_.generate_one_time_keys(1).at(0);
    account_.mark_keys_as_published();
    return key;
  }
  void open_to(Peer& other) override {
    peer_key_ = other.identity_key();
    session_.emplace(
        account_.create_outbound_session(version_, peer_key_, other.one_time_key()).value());
  }
  void expect_from(Peer& other) { peer_key_ = other.identity_key(); }
  Wire send(std::string_view text) override {
    auto message = session_->encrypt(bytes_of(text)).value();
    return {message.type_code(), message.bytes()};
  }
  std::optional<std::string> receive(const Wire& wire) override {
    auto message = Message::parse(wire.type, wire.bytes);
    if (!message) return std::nullopt;
    if (!session_) {
      auto inbound = account_.create_inbound_session(version_, peer_key_, *message);
      if (!inbound) return std::nullopt;
      session_.emplace(std::move(inbound->session));
      return std::string(inbound->plaintext.begin(), inbound->plaintext.end());
    }
    auto plaintext = session_->decrypt(*message);
    if (!plaintext) return std::nullopt;
    return std::string(plaintext->begin(), plaintext->end());
  }
  void reload() override {
    account_ = Account::from_pickle(account_.pickle(kPickleKey), kPickleKey).value();
    if (session_) {
      session_.emplace(Session::from_pickle(session_->pickle(kPickleKey), kPickleKey).value());
    }
  }
  Account& account() { return account_; }
  Session& session() { return *session_; }

 private:
  ProtocolVersion version_;
  Account account_;
  std::optional<Session> session_;
  std::array<std::uint8_t, 32> peer_key_{};
};

class LibolmPeer final : public Peer {
 public:
  LibolmPeer() : account_(std::make_unique<LibolmAccount>()) {}
  std::array<std::uint8_t, 32> identity_key() override { return account_->curve25519_key(); }
  std::array<std::uint8_t, 32> one_time_key() override { return account_->one_time_key(); }
  void open_to(Peer& other) override {
    const auto identity = other.identity_key();
    const auto one_time = other.one_time_key();
    session_ = std::make_unique<LibolmSession>();
    ORVALIN_ASSERT(session_->outbound(*account_, identity, one_time),
                   "libolm opens an outbound session");
  }
  void expect_from(Peer& other) { peer_key_ = other.identity_key(); }
  Wire send(std::string_view text) override {
    auto message = session_->encrypt(bytes_of(text));
    return {message.type, std::move(message.bytes)};
  }
  std::optional<std::string> receive(const Wire& wire) override {
    if (!session_) {
      auto session = std::make_unique<LibolmSession>();
      if (wire.type != 0 || !session->inbound(*account_, peer_key_, wire.bytes)) {
        return std::nullopt;
      }
      session_ = std::move(session);
    }
    auto plaintext = session_->decrypt(wire.type, wire.bytes);
    if (!plaintext) return std::nullopt;
    return std::string(plaintext->begin(), plaintext->end());
  }
  void reload() override {
    constexpr std::string_view kKey = "libolm pickle key";
    auto account = std::make_unique<LibolmAccount>();
    ORVALIN_ASSERT(account->unpickle(kKey, account_->pickle(kKey)), "libolm restores its account");
    account_ = std::move(account);
    if (session_) {
      auto session = std::make_unique<LibolmSession>();
      ORVALIN_ASSERT(session->unpickle(kKey, session_->pickle(kKey)),
                     "libolm restores its session");
      session_ = std::move(session);
    }
  }

 private:
  std::unique_ptr<LibolmAccount> account_;
  std::unique_ptr<LibolmSession> session_;
  std::array<std::uint8_t, 32> peer_key_{};
};

}  // namespace orvalin::platform::olm::testing
