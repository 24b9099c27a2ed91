// Contacts, pairing and usernames: the commands that publish the own card and bring other
// people's cards into the controller.

#include <utility>

#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "utf8.hpp"

namespace orvalin::app {
namespace {

// These stand in for the client's own text when directory_error reports a transport failure: this
// one for pairing_code, the next for both username commands.
constexpr std::string_view kPairingUnreachable = "pairing broker unreachable";
constexpr std::string_view kUsernameUnreachable = "username registry unreachable";

// The name as reported and stored: surrounding white space trimmed, A-Z lower-cased.
std::string reported_name(std::string_view name) {
  std::string out = detail::trim_white_space(name);
  // Bytes of multi-byte UTF-8 characters fall outside A-Z whether char is signed or not, so they
  // pass untouched: "ÉVA" becomes "Éva".
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// outcome. The return after it covers a value that matches none of them.
std::string_view status_word(client::UsernameClaimOutcome outcome) {
  switch (outcome) {
    case client::UsernameClaimOutcome::Created:
      return "created";
    case client::UsernameClaimOutcome::AlreadyOwned:
      return "already_owned";
    case client::UsernameClaimOutcome::Taken:
      return "taken";
    case client::UsernameClaimOutcome::Rejected:
      return "rejected";
    case client::UsernameClaimOutcome::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}

// An unreachable relay shows its own text after "transport failed: "; every other client
// failure is a client error.
AppError directory_error(const client::ClientError& error, std::string_view unreachable) {
  if (error.kind == client::ClientError::DirectoryTransport)
    return AppError::transport(std::string(unreachable));
  return AppError::from_client(error);
}

}  // namespace

// Makes a card, saves it, then uploads it. The card waits in unpublished_card from before the save
// until the directory takes it, so a failure on the way leaves it there for
// upload_unpublished_card to send.
Result<void, AppError> AppController::publish_self() {
  // A replaced copy's card would in turn replace the copy in use.
  if (!client.taking_over() && replaced_elsewhere()) return Err{AppError(AppError::Replaced)};
  // The directory's card stays the one it serves until it takes the new one.
  unpublished_card = client.publish_card(/*for_directory=*/false);
  // Set as soon as unpublished_card changes, because upload_unpublished_card reads this flag to
  // decide whether it must save before sending.
  unsaved_ = true;
  // The card's new keys are durable before anyone can use them.
  if (auto durable = make_durable(); !durable) return Err{durable.error()};
  return upload_unpublished_card();
}

// With no card waiting this succeeds without touching the network. A failed save or upload returns
// with the card still in place, so the next call sends the same card rather than a new one.
Result<void, AppError> AppController::upload_unpublished_card() {
  if (!unpublished_card) return {};
  if (unsaved_) {
    if (auto durable = make_durable(); !durable) return Err{durable.error()};
  }
  auto published = client.upload_card(*transport, *unpublished_card);
  if (!published) return Err{AppError::transport(client::display_text(published.error()))};
  // Must come before reset(), which destroys the card it is given.
  client.directory_took(*unpublished_card);
  unpublished_card.reset();
  covered_ = false;
  return {};
}

Result<void, AppError> AppController::add_contact(const Command::AddContact& command) {
  auto id = parse_id(command.account_id);
  if (!id) return Err{id.error()};
  // The id is known here, so the own account is refused before any request goes out. The pairing
  // and username commands learn the id from the answer and check it afterwards.
  if (is_own(*id)) return Err{AppError(AppError::OwnAccount)};
  auto card = client.fetch_contact(*transport, *id);
  if (!card) return Err{AppError::from_client(card.error())};
  // Replaces a card already held for this id. The fetch has succeeded by now, so a failed one
  // leaves the old card as it was.
  contacts.insert_or_assign(*id, std::move(*card));
  contact_added(*id);
  return {};
}

Result<ResultValue, AppError> AppController::pairing_code() {
  // Unlike in publish_self, the card is not kept in unpublished_card: if the upload fails, the
  // next call makes another.
  const client::ContactCard card = client.publish_card(/*for_directory=*/false);
  // Saved before the upload, since whoever receives the code may use the card at once.
  if (auto durable = make_durable(); !durable) return Err{durable.error()};
  auto code = client.upload_pairing(*transport, card);
  if (!code) return Err{directory_error(code.error(), kPairingUnreachable)};
  ResultValue out = ResultValue::object();
  out["code"] = std::move(*code);
  return out;
}

Result<ResultValue, AppError> AppController::add_by_pairing(const Command::AddByPairing& command) {
  auto card = client.fetch_by_pairing(*transport, command.code);
  if (!card) return Err{AppError::from_client(card.error())};
  // Copied out first, because the card is moved into contacts below and the id is still needed
  // after that.
  const Id id = card->bundle.account_id;
  if (is_own(id)) return Err{AppError(AppError::OwnAccount)};
  contacts.insert_or_assign(id, std::move(*card));
  contact_added(id);
  ResultValue out = ResultValue::object();
  out["account_id"] = hex_encode(id);
  return out;
}

Result<ResultValue, AppError> AppController::claim_username(const Command::ClaimUsername& command) {
  auto outcome = client.claim_username(*transport, command.username);
  if (!outcome) return Err{directory_error(outcome.error(), kUsernameUnreachable)};
  std::string name = reported_name(command.username);
  // AlreadyOwned counts too, so claiming a held name again fills in my_username where it was
  // missing. The other outcomes leave my_username alone and still return a normal result, with the
  // refusal in "status".
  if (*outcome == client::UsernameClaimOutcome::Created ||
      *outcome == client::UsernameClaimOutcome::AlreadyOwned)
    my_username = name;
  ResultValue out = ResultValue::object();
  out["status"] = std::string(status_word(*outcome));
  out["username"] = std::move(name);
  return out;
}

Result<ResultValue, AppError> AppController::add_by_username(
    const Command::AddByUsername& command) {
  std::optional<std::span<const std::uint8_t>> vrf_pin;
  // Only a view of kt_vrf_pin, so the pin must not be reassigned until resolve_username has
  // returned.
  if (kt_vrf_pin) vrf_pin = std::span<const std::uint8_t>(*kt_vrf_pin);
  auto resolved = client.resolve_username(*transport, command.username, vrf_pin, kt_log_pin);
  if (!resolved) return Err{directory_error(resolved.error(), kUsernameUnreachable)};
  if (is_own(resolved->account_id)) return Err{AppError(AppError::OwnAccount)};
  // The first lookup that gets this far fixes the key, and later ones pass it as the pin; an
  // existing pin is not overwritten. Placed after the error returns, so a failed lookup or the own
  // account's name pins nothing.
  if (!kt_vrf_pin) kt_vrf_pin = resolved->vrf_key;
  const Id id = resolved->account_id;
  contacts.insert_or_assign(id, std::move(resolved->card));
  aliases.insert_or_assign(id, reported_name(command.username));
  contact_added(id);
  ResultValue out = ResultValue::object();
  out["account_id"] = hex_encode(id);
  // Still readable here: only the card was moved out of resolved.
  out["tofu"] = resolved->vrf_key_from_relay;
  return out;
}

bool AppController::is_own(const Id& id) const {
  return id == client.account_id();
}

// A card in contacts counts as added only while its id is not in group_cards. contact_ids applies
// the same test, so the two must change together.
bool AppController::is_added_contact(const Id& id) const {
  return contacts.contains(id) && !group_cards.contains(id);
}

ResultValue AppController::contact_ids() const {
  ResultValue ids = ResultValue::array();
  for (const auto& [id, card] : contacts)
    if (!group_cards.contains(id)) ids.push_back(hex_encode(id));
  ResultValue out = ResultValue::object();
  out["contacts"] = std::move(ids);
  return out;
}

Result<ResultValue, AppError> AppController::safety_number(
    const Command::SafetyNumber& command) const {
  auto id = parse_id(command.peer);
  if (!id) return Err{id.error()};
  // Searches contacts itself rather than asking is_added_contact, so an id that is also in
  // group_cards gets a number too.
  const auto card = contacts.find(*id);
  if (card == contacts.end()) return Err{AppError(AppError::NoSession)};
  auto number = client.safety_number(card->second);
  // Reported like a missing card, so the caller cannot tell the two cases apart.
  if (!number) return Err{AppError(AppError::NoSession)};
  ResultValue out = ResultValue::object();
  out["digits"] = number->digits;
  out["grouped"] = number->grouped();
  return out;
}

}  // namespace orvalin::app
