#pragma once

// The application controller of one account: the client facade, the relay transport and
// every record of the account, driven one JSON command at a time.
//
// No lock of its own: the caller holds the controller exclusively for every call.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvalin/app/command.hpp"
#include "orvalin/app/content_room.hpp"
#include "orvalin/app/content_store.hpp"
#include "orvalin/app/error.hpp"
#include "orvalin/app/message_log.hpp"
#include "orvalin/app/records.hpp"
#include "orvalin/app/shown_files.hpp"
#include "orvalin/client/client.hpp"
#include "orvalin/client/contact_card.hpp"
#include "orvalin/client/transport.hpp"
#include "orvalin/mls/engine.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/files/files.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/result.hpp"

namespace orvalin::app {

namespace detail {
class OpenedSnapshot;

// One file of parts kept apart from the snapshot, which names it: what it holds of the
// peers or contacts whose ids fall on its shelf.
struct Shelf {
  ContentRef file;
  // What the parts were when the file was written or read; nothing for a file not read.
  std::vector<std::uint8_t> stamp;
  // Its file was tried and could not be read: what it held is not in memory.
  bool unreadable = false;
  // Earlier files of the shelf that could not be read when it was written again, oldest
  // first: still named, so that what they hold comes back once they read.
  std::vector<ContentRef> held;
  bool lacks_parts() const { return unreadable || !held.empty(); }
};
// By shelf, each named by the snapshot.
using Shelves = std::map<std::uint32_t, Shelf>;
}  // namespace detail

using SnapshotKey = std::span<const std::uint8_t, 32>;

// The records of an account that its snapshot keeps, besides the client and the group
// engine, which are saved in sealed forms of their own. The snapshot lists each field once
// and moves a restored set in whole.
struct PersistedState {
  std::map<Id, client::ContactCard> contacts;
  MessageLog log;
  std::uint64_t seq = 0;
  bool last_receive_ok = true;
  std::set<Id> muted;
  std::set<Id> blocked;
  // The timer this side writes under: each message logged gets it (see ChatMessage::timer).
  std::map<Id, std::uint64_t> disappearing;
  // Per peer whose messages are logged under another timer than `disappearing` says (0:
  // none): the one the peer writes under, as its last timer or answer to one said. It
  // changes only with what the peer says, so both sides log each message under the same.
  std::map<Id, std::uint64_t> disappearing_peer;
  // Read from snapshots of the builds before messages kept their timer, and emptied once
  // their rule has been fixed on each message (see msg_expires_at).
  std::map<Id, std::uint64_t> disappearing_from;
  std::map<Id, std::uint64_t> disappearing_from_peer;
  std::optional<std::vector<std::uint8_t>> kt_vrf_pin;
  std::optional<std::array<std::uint8_t, 32>> kt_log_pin;
  std::set<Id> verified;
  std::map<Id, std::string> aliases;
  std::optional<std::string> my_username;
  std::vector<OutboxEntry> outbox;
  bool send_read_receipts = true;
  std::set<Id> pinned;
  std::map<Id, GroupMeta> groups;
  // A group invitation answered with a key package; only its inviter's Welcome for that
  // group is joined. Saved, so a Welcome that arrives after a restart still joins.
  struct Invitation {
    std::int64_t made = 0;  // Unix seconds
    std::vector<std::uint8_t> key_package;
    bool operator==(const Invitation&) const = default;
  };
  // By inviter and group id; one key package each, however often the inviter asks.
  std::map<std::pair<Id, Id>, Invitation> invitations;
  // Accounts whose card is held only to carry group traffic to them: the user never added
  // them, so they are not listed as contacts until the user does.
  std::set<Id> group_cards;
  // An invitation from an account the user has not added, kept until the user adds it
  // (then it is answered as a contact's would be) or it expires.
  struct HeldInvitation {
    std::int64_t received = 0;  // Unix seconds
    std::string name;           // cleaned
    bool operator==(const HeldInvitation&) const = default;
  };
  // By inviter and group id.
  std::map<std::pair<Id, Id>, HeldInvitation> held_invitations;
  // SHA-256 of the envelopes filed last, oldest first, at most
  // AppController::kRememberedEnvelopes: one the relay serves again (an answer that was
  // lost, a replayed journal) is skipped instead of failing to open.
  std::vector<std::array<std::uint8_t, 32>> filed_envelopes;
  // Delivery receipts and read markers sealed and not yet taken by the relay, oldest first;
  // in place of a seq, the Unix seconds when each was sealed (0 from versions that did not
  // say: taken as the time it is first seen). Saved with the state that sealed them, so one
  // that a crash or the network held back leaves with a later poll. Those owed to strangers
  // at most AppController::kMaxOwedReceipts in all, kMaxOwedPerPeer to one; those owed to
  // anyone else are kept until sent (their messages are logged). None older than the relay
  // keeps messages, none to a peer blocked or whose conversation went.
  std::vector<OutboxEntry> owed_receipts;
  // Files being reassembled from chunks, by sender and attachment id.
  std::map<std::pair<Id, std::string>, PartialAttachment> partial_attachments;
  // Peers whose session was started from the stored card because the directory did not
  // answer, with the SHA-256 of that card: its keys may have expired at the peer, so the
  // next message sent while the directory answers starts again from the directory's card
  // unless it is the same one. Cleared by a first message built from a fetched card, or by
  // a message from the peer that opened.
  std::map<Id, std::array<std::uint8_t, 32>> started_offline;
  // Peers whose session was started here from the directory's card, with nothing from them
  // opened since: the card may be replaced before they fetch the first message, and its
  // keys go a week later, so they may never open it either.
  std::set<Id> started_unheard;
  // Peers whose request to send again was filed and waits for the end of a poll: saved with
  // what filed it, since the relay drops the request once that is durable. Of them, those
  // whose request said they drop a text sent again that they already have, so it goes to
  // them naming its first envelopes; others get it as a plain text.
  std::set<Id> again_due;
  std::set<Id> again_named;
  // When each peer was last asked to send again, and last had its own such request
  // answered (local Unix seconds): kept over a restart, so that a restart does not lift
  // the bound on what unopened messages and requests cost. Only entries of the last hour,
  // at most AppController::kMaxAgainPeers each.
  std::map<Id, std::int64_t> asked_again;
  std::map<Id, std::int64_t> answered_again;
  // Everyone the user wrote to (a text or a file) without it being a group, with the seq of
  // the latest such message: none of them is a stranger, whatever the log still holds. At
  // most AppController::kMaxWrittenTo, the longest ago forgotten first; a conversation the
  // user deletes forgets its peer.
  std::map<Id, std::uint64_t> written_to;
  // A card published and not yet taken by the directory, which serves the one before it
  // meanwhile: every poll offers it again until it lands.
  std::optional<client::ContactCard> unpublished_card;
  // Group traffic for members whose card could not be fetched yet, or that could not be
  // sealed for them yet (a fresh start while the directory is out of reach), oldest first,
  // each entry's `ciphertext` holding the control plaintext and `seq` the message it
  // carries: sealed into the outbox, in order, once it can be.
  std::vector<OutboxEntry> awaiting_card;
  // Fetched envelopes that could not be filed yet, oldest first: a first message whose
  // sender's card the directory did not give to check it against, then whatever of the
  // same sender did not open behind it. Each `peer` is the claimed sender and `ciphertext`
  // the envelope; `seq` is one more than the timer the sender wrote under when it came, which
  // is what it is filed under (0 from earlier builds: the timer then). The relay dropped
  // them, so each poll files them again, in order, until the directory answers. At most
  // AppController::kMaxAwaitingSenderCard, kMaxAwaitingSenderBytes in all.
  std::vector<OutboxEntry> awaiting_sender_card;
  // Group traffic sealed on a session started offline from the member's stored card, or on
  // one started from the directory's card the member has not been heard from on, whose
  // keys the member may no longer have, each entry's `ciphertext` holding the control
  // plaintext: no receipt says whether it arrived, so it is sealed again when the member
  // asks to send again (or its card was replaced), and kept while that too went on such a
  // session. At most AppController::kMaxOfflineCopies per member, oldest first.
  std::vector<OutboxEntry> offline_copies;
  // Texts to peers that have not acknowledged them, each `ciphertext` holding the SHA-256
  // of an envelope that carried one, with the message's `seq`: a text sent again on request
  // names them, so that a peer that opened one of them drops the copy. At most
  // AppController::kMaxSentTexts, oldest first; gone once the text is acknowledged.
  std::vector<OutboxEntry> sent_texts;
  // SHA-256 of the filed envelopes that did not open, at most
  // AppController::kRememberedEnvelopes: a text sent again that names one of them is new here.
  std::vector<std::array<std::uint8_t, 32>> unopened_envelopes;
  // The timers peers said their next texts were written under, until the text comes: each
  // `ciphertext` holds the digest the peer named (its text), `seq` the seconds. Kept over a
  // restart, since the text may come in a later poll. At most AppController::kMaxWrittenUnder,
  // oldest first; without one a text gets the peer's timer.
  std::vector<OutboxEntry> written_under;
};

// The persisted records are a base, so the command modules and the hosts name them as
// members of the controller.
class AppController : public PersistedState {
 public:
  // A fresh account around the transport. Publishes nothing; cannot fail.
  static AppController create(std::unique_ptr<client::transport::Transport> transport);

  AppController(AppController&&) noexcept = default;
  AppController& operator=(AppController&&) noexcept = default;

  // One request text in, one answer object out; never fails.
  std::string handle_command(std::string_view request);
  CommandResponse run_command(Command command);
  // The last command sent something, and its durability save holds everything it changed
  // except the relay's acceptance: a restart from that save offers the same envelopes
  // again, which the relay takes as copies of what it already holds, so the host need not
  // save once more for this command.
  bool saved_by_send() const { return saved_by_send_; }

  // For a host whose answers can be lost after the command ran (a page over HTTP): every
  // poll then reports again what earlier polls reported of a conversation, until "history"
  // of that conversation (or "log") shows the page has read it. Off by default.
  void set_answers_may_be_lost(bool on) { answers_may_be_lost_ = on; }

  // Where attachments and the chunks of files being received are kept, each sealed in a
  // file of its own that the snapshot only names. Set by the host on every controller it
  // creates, loads or restores; what the state still holds inline (a snapshot or backup
  // written before, or a room that refused a file) moves out with the next save, written
  // before the snapshot that names it. Unset: everything stays inline in the snapshot. Not
  // saved.
  // `Reading::OnDemand`, for a host that reaches the account only through its commands,
  // saves and journal: what a start reads is read when a command first needs it, not when
  // the store is set. The sessions, peers' keys and contacts' cards a snapshot keeps on
  // shelves are read shelf by shelf, so `client` and `contacts` hold only what was read
  // (read_all_parts reads the rest); the segments the first screens show are read by the
  // first command that may show or change messages.
  enum class Reading : std::uint8_t { AtStart, OnDemand };
  void set_content_store(std::shared_ptr<ContentStore> store, Reading reading = Reading::AtStart);
  void read_all_parts();
  // Removes from the room every file the state does not name. The host calls it after a
  // save that every copy of the snapshot took, so no saved copy names a file removed, and
  // what a crash left between a file and the snapshot that would have named it goes too.
  void sweep_content() const;
  // The log's older messages are read from their segments when something asks for them:
  // these make every message of the conversation logged before `before` available in `log`
  // (all of them by default), or every message the account holds. What cannot be read
  // stays unavailable, and is read when asked for again once its file changed.
  void make_available(std::string_view peer,
                      std::uint64_t before = std::numeric_limits<std::uint64_t>::max());
  void make_all_available();
  // Every message of the conversation goes, those of segments not read included.
  void erase_conversation(std::string_view peer);
  // What the room keeps, for hosts and tests to look at.
  const ContentRoom& content_room() const { return room_; }

  // One attachment's bytes, by a reference that a page answer ("history_page",
  // "conversations") of this controller handed out; a reference made up, of another
  // controller, or of a message gone is NoSuchFile, and a file that does not read back as
  // written is FileUnavailable. For the window's own scheme, which serves the bytes as they
  // are.
  struct ReferencedFile {
    std::string name;
    std::string mime;
    platform::crypto::SecretBytes bytes;
  };
  Result<ReferencedFile, AppError> file_by_ref(std::string_view ref) const;

  // Reads the conversation's segments that a page below `before` shows: newest first until
  // the log holds more than `want` of its messages there, or with `from`, every one that
  // may hold a message from it on. Whether older messages are left is then known from the
  // log: it holds one past a full page.
  void make_page_available(std::string_view peer, std::uint64_t before,
                           std::optional<std::uint64_t> from, std::uint64_t want);

  // Appends a numbered, time-stamped message to the log and returns a copy.
  ChatMessage push_message(Direction direction, const Id& conversation, std::string text,
                           std::optional<Attachment> attachment, std::optional<std::string> from);
  // The same for a notice of the account's own, filed in the conversation it concerns.
  ChatMessage push_notice(const Id& conversation, std::string text, Notice kind = Notice::Account);
  // Every changed conversation once, in no defined order; the set is left empty.
  std::vector<std::string> take_dirty_peers();

  // The whole persisted state sealed under the key. Changes nothing the account holds,
  // only where its bytes lie: what is still inline moves into the room, and shelves not
  // read yet are read when the form written needs them. Fails only when the group engine
  // cannot export its state, so that a save never replaces group state with nothing. Files in the
  // content room are named, not written: `Content::Inline` reads them back in, for a snapshot that
  // stands alone (a backup), and leaves out those that cannot be read, counted in `left_out` when
  // given.
  enum class Content : std::uint8_t { Named, Inline };
  using LeftOut = app::LeftOut;
  Result<std::vector<std::uint8_t>, AppError> to_encrypted_snapshot(
      SnapshotKey key, Content content = Content::Named, LeftOut* left_out = nullptr);
  // Every failure is AppError::SnapshotRestore; the transport is released with it.
  static Result<AppController, AppError> from_encrypted_snapshot(
      std::unique_ptr<client::transport::Transport> transport, std::span<const std::uint8_t> bytes,
      SnapshotKey key);
  // The same, opened where the bytes lie, which the caller gives up: no second copy of a
  // large account is made. They are wiped when they do not open.
  static Result<AppController, AppError> from_encrypted_snapshot(
      std::unique_ptr<client::transport::Transport> transport, std::vector<std::uint8_t>&& bytes,
      SnapshotKey key);
  static Result<AppController, AppError> from_encrypted_snapshot(
      std::unique_ptr<client::transport::Transport> transport, platform::files::PageBytes&& bytes,
      SnapshotKey key);

  // A passphrase backup opened into a new controller around the transport. A header that
  // asks for more key derivation than the import allows is AppError::BackupTooCostly,
  // refused before deriving; every other failure is AppError::BackupOpen. Either releases
  // the transport; the running controller is untouched.
  static Result<AppController, AppError> import_backup(
      std::unique_ptr<client::transport::Transport> transport, std::span<const std::uint8_t> file,
      std::string_view passphrase);

  // Deletes the conversation on both sides once the relay took the deletion message.
  Result<void, AppError> delete_for_everyone(std::string_view peer);
  // Erasing the account with the scope "everyone": every contact is told to delete the
  // conversation and every group is left or ended. Answers the counts.
  ResultValue delete_for_everyone_all();
  // Leaves the group (a creator ends it for everyone) and drops it with its messages.
  Result<void, AppError> leave_group(std::string_view group);

  // How the host makes this controller's whole state durable (the snapshot and whatever
  // else it keeps), with the controller held exclusively as for every call. The controller
  // calls it after sealing and before anything sealed leaves the process, and after filing
  // fetched messages and before the relay is told to drop them, so a crash between the two
  // repeats work instead of losing it. A failure stops that effect. Unset: nothing to do
  // (tests and tools that keep no state). Not saved; a restored controller needs it again.
  using DurabilityHook = std::function<Result<void, std::string>(AppController&)>;
  void set_durability_hook(DurabilityHook hook) { durability_hook_ = std::move(hook); }

  // What the host journals: the proof time a poll is about to fetch with (the relay lets a
  // later fetch with the same time drop what the one before it served, so a restarted
  // process must use another), one envelope it fetched, or that the poll with that time
  // ended with everything it fetched saved (so a restart may use the time again).
  struct JournalRecord {
    enum Kind : std::uint8_t { PollStart, Envelope, PollEnd } kind = Envelope;
    std::int64_t proof_time = 0;
    std::span<const std::uint8_t> envelope;
  };
  // How the host keeps journal records durable until the next successful durability
  // save, which covers every envelope journaled before it (the host then drops those, and
  // keeps the last proof time). The controller journals each fetched envelope before the
  // request that lets the relay drop it, and saves the whole state once per batch of
  // envelopes instead of once per envelope. Unset: each fetched envelope costs a
  // durability save.
  using JournalHook = std::function<Result<void, std::string>(const JournalRecord&)>;
  void set_journal_hook(JournalHook hook) { journal_hook_ = std::move(hook); }
  // Files, in order, the envelopes a journal kept when the process ended, against the
  // restored state; those already filed are recognised and skipped, and nothing is sent.
  // What it files is reported by the next "poll", which also fetches with a proof time
  // after `proof_time`, or not before it when `poll_ended` (the journal recorded that poll's
  // end). The host then saves and empties the journal. A host that keeps a journal calls it
  // after every restore, with whatever the journal holds.
  void replay_journal(std::span<const std::vector<std::uint8_t>> envelopes,
                      std::optional<std::int64_t> proof_time, bool poll_ended = false);
  // Envelopes filed without a durability save in between, at most; the journal holds no
  // more, and the controller remembers more digests than that of what it filed.
  static constexpr std::size_t kMaxUnsavedEnvelopes = 128;
  static constexpr std::size_t kRememberedEnvelopes = 2 * kMaxUnsavedEnvelopes;
  static constexpr std::size_t kMaxSentTexts = 512;
  // Peers remembered as asked, or answered, to send again within the hour.
  static constexpr std::size_t kMaxAgainPeers = 256;
  // The most UTF-8 bytes of text one envelope carries: the largest frame the envelope policy
  // seals, less what a first message adds around the text (frame header, the KEM ratchet's
  // header, nonce and tag, an Olm pre-key message and its padding), rounded down.
  static constexpr std::size_t kMaxTextBytes = 780000;

  // The state is plain data: the command modules of this package work on it directly, and
  // the desktop shell reads `dirty` and installs the key-transparency pins. What is saved
  // besides PersistedState: the client, and the group engine.
  client::OrvalinClient client;
  std::unique_ptr<client::transport::Transport> transport;
  // The group engine, created on first group use and saved as the snapshot's mls_state.
  std::optional<mls::MlsEngine> mls;
  // The creator included.
  static constexpr std::size_t kMaxGroupMembers = 16;
  static constexpr std::size_t kMaxInvitations = 16;
  // A key package waits up to the relay's 30 days for the creator, its Welcome as long again.
  static constexpr std::int64_t kInvitationLifetimeS = 60 * 24 * 3600;
  // Invitations from accounts not added: a few per inviter, some in all, kept as long as the
  // relay keeps what the inviter sent.
  static constexpr std::size_t kMaxHeldPerInviter = 3;
  static constexpr std::size_t kMaxHeldInvitations = 64;
  static constexpr std::int64_t kHeldInvitationLifetimeS = 30 * 24 * 3600;
  static constexpr std::size_t kMaxWrittenTo = 1024;
  // A receipt is small but sealed with its session's ratchet state; strangers whose queue
  // stays full must not grow every save without end.
  static constexpr std::size_t kMaxOwedReceipts = 256;
  static constexpr std::size_t kMaxOwedPerPeer = 32;
  // What the timers said ahead of texts hold at most: more than one poll brings.
  static constexpr std::size_t kMaxWrittenUnder = 256;
  static constexpr std::size_t kDigestChars = 64;
  static constexpr std::int64_t kOwedReceiptLifetimeS = 30 * 24 * 3600;
  // Persisted state changed in a way the caller cannot tell from the command name; only
  // the caller clears it.
  bool dirty = false;
  std::set<std::string> dirty_peers;
  std::map<Id, std::int64_t> read_upto_sent;
  // Peers whose session messages did not open: the next own message to each goes out as a
  // first message from the peer's card, and the old session stays for late messages.
  // Never saved: a message that still does not open marks the peer again.
  std::set<Id> reinitiate;
  // Seqs of messages filed by a poll that then failed, or by a replayed journal, that no
  // poll answer reported yet; the next successful poll reports those still in the log.
  std::vector<std::uint64_t> unreported;
  // A restored backup's card may have been replaced after the backup by one whose keys it
  // lacks; the next poll publishes a fresh one. Never saved.
  bool republish_card = false;

 private:
  // The snapshot where its bytes lie, opened there and kept alive for the sessions that
  // hold views of its text.
  static Result<AppController, AppError> from_opened(
      std::unique_ptr<client::transport::Transport> transport,
      std::shared_ptr<detail::OpenedSnapshot> opened, SnapshotKey key);

  DurabilityHook durability_hook_;
  JournalHook journal_hook_;
  bool answers_may_be_lost_ = false;
  // With answers that may be lost: per conversation a poll reported, the seqs of the
  // messages it reported and how many polls have repeated it since. Never saved: after a
  // restart the page reloads everything.
  struct Unread {
    std::vector<std::uint64_t> seqs;
    int repeats = 0;
  };
  std::map<std::string, Unread> unconfirmed_;
  // The poll's answer, with what earlier polls reported that the page has not confirmed.
  ResultValue poll_answer(ResultValue messages, std::vector<std::string> updated);
  // Outbox entries at its end that this command or poll batch added and has not offered
  // to the relay yet.
  std::size_t staged_ = 0;
  // By peer, the receipts sealed since the relay was last offered the owed ones.
  std::map<Id, std::size_t> unoffered_receipts_;
  // Something was sealed since the last durability save this controller asked for.
  bool unsaved_ = false;
  // A durability save succeeded and nothing this command or poll did since changed the
  // state, the relay's acceptances aside: cleared by every filing, sweep, refusal or
  // removal after the save.
  bool covered_ = false;
  // The directory did not answer for a sender's card during this round of file_set_aside.
  bool sender_card_missed_ = false;
  // The relay accepted an outbox entry since the last durability save.
  bool accepted_ = false;
  // What the last look through the log found: no message logged before `seq` expires
  // before `earliest`, so a poll looks at the whole log again only when that time comes or
  // the timers change, and at the messages logged since (always the log's end) otherwise.
  // Removing messages leaves it true.
  struct ExpiryFloor {
    bool known = false;
    std::uint64_t seq = 0;
    std::int64_t earliest = 0;
    std::map<Id, std::uint64_t> timers;
    std::map<Id, std::uint64_t> peer_timers;
  };
  ExpiryFloor expiry_floor_;
  bool saved_by_send_ = false;
  ContentRoom room_;
  // The references page answers handed out, each to the seq of the message whose
  // attachment it names, and back. Random, so a page cannot make one up; never saved, so
  // a restarted host hands out new ones.
  mutable std::map<std::string, std::uint64_t, std::less<>> file_refs_;
  mutable std::map<std::uint64_t, std::string> ref_of_seq_;
  // While set, the messages a command answers carry their attachments by reference.
  bool refs_in_answers_ = false;
  // What the client keeps of each peer, and the contacts' cards, in sealed files of the
  // room by shelf, so that a save writes again only the shelves that changed.
  mutable detail::Shelves peer_shelves_;
  mutable detail::Shelves contact_shelves_;
  // The shelves a snapshot named that are not read yet, and the key their sessions are
  // read under while any is left. A save that leaves them apart keeps their files named;
  // one that writes the whole form reads them first.
  std::set<std::uint32_t> unread_shelves_;
  std::optional<platform::crypto::SecretArray<32>> unread_shelves_key_;
  // The shelves not read yet that a command reaches are read before it runs: those of its
  // one peer when it reaches no other, all of them otherwise.
  void need_parts_for(const Command& command);
  // What a start reads of the log's segments, while it waits for a command that needs it.
  bool start_unread_ = false;
  void read_for_start();
  // When this controller was restored from a snapshot (local Unix seconds), until its first
  // poll or a journal names the last proof time used: see poll_command's proof time.
  std::optional<std::int64_t> restored_at_;
  // The earliest proof time the next poll may use.
  std::int64_t poll_floor_ = 0;
  // This poll has asked the directory whether another copy of the account replaced this
  // one, and when this process last did (local Unix seconds).
  bool copy_asked_ = false;
  std::optional<std::int64_t> copy_checked_at_;
  // Peers asked to send again that have not said they could not: only their answer may
  // say here, once, that a message was not delivered.
  std::set<Id> awaiting_again_;
  // Peers whose session started offline was just replaced by seal_for because the directory
  // now holds another card: what went on the old one goes again at the end of the poll.
  // Never saved: a restart before then leaves it to the peer's request.
  std::set<Id> card_replaced_;
  // When asks to send again went to senders this account holds nothing of, the oldest
  // first: few in a while, since anyone can claim to be such a sender.
  std::vector<std::int64_t> unheld_asks_;
  // While an envelope kept for its sender's card is filed: that sender and the timer it
  // wrote under when the envelope came, which what it files in the sender's conversation
  // gets, though later envelopes of the sender were filed first.
  std::optional<std::pair<Id, std::uint64_t>> filing_as_arrived_;
  // The timer a message of `peer` logged now goes under.
  std::uint64_t filing_timer(Direction direction, const Id& peer) const;
  // The text of a copy sent again that handle_control found new here, filed as a text.
  std::optional<std::string> resent_text_;
  // Where an envelope that did not open here would have been filed: a seq kept free for it,
  // by its digest. A copy sent again that names it is filed there, before what came after
  // it. At most kRememberedEnvelopes, oldest first. Never saved: after a restart a copy is
  // filed where it comes.
  struct Place {
    std::array<std::uint8_t, 32> digest{};
    std::uint64_t seq = 0;
  };
  std::vector<Place> unopened_places_;
  // The place of the copy that resent_text_ holds.
  std::optional<Place> resent_place_;
  // Moves the message just filed at the log's end to its place, when the place is still in
  // the part of the log that no segment holds.
  void file_in_place(ChatMessage& filed, const Place& place);
  // Nothing leaves or is fetched through the transport any more: another copy runs the
  // account.
  bool retired_ = false;

  AppController(client::OrvalinClient client,
                std::unique_ptr<client::transport::Transport> transport);

  CommandResponse dispatch(Command command);
  // Reads the segments `wanted` picks; what was erased or expired meanwhile is gone, and
  // answered true.
  bool load_segments(const ContentRoom::Wanted& wanted);
  // Before a save in the room: each shelf whose parts changed is written as a new file,
  // durable before the snapshot that names it. False when the room refuses one.
  bool keep_shelves(SnapshotKey key);
  // Reads those of the shelves the snapshot named that are not read yet. A file that
  // cannot be read costs what it held, and stays named until its shelf is written again.
  void read_shelves(const std::set<std::uint32_t>& which);
  // Reads the shelves what the account keeps of `id` lies on, when not read yet.
  void need_parts(const Id& id);
  // The files the shelves are in.
  void name_shelves(std::set<std::string, std::less<>>& named) const;
  // A message as answers show it: a file kept apart read back in, or, when it cannot be
  // read, the attachment left out and the text saying so.
  ChatMessage shown(const ChatMessage& message) const;
  // The message of a file that cannot be read, as answers show it.
  static ChatMessage file_unavailable(const ChatMessage& message);
  ResultValue message_result(const ChatMessage& message) const;
  // Whether another copy of the account runs it now, asked of the directory at most once per
  // poll: always before the poll takes anything and before every card this copy would put
  // there, and for a poll that only looks (`idle`) at its first in this process and then
  // once a while. Once it does, this copy's transport lets nothing out and fetches nothing,
  // and the poll says why.
  bool replaced_elsewhere(bool idle = false);
  void retire();
  // A message from a peer this account talks to did not open: asks the peer, over a fresh
  // session, to send again what it has not seen acknowledged, at most once a while per
  // peer; where it cannot ask, the conversation says that a message was not delivered.
  void ask_again(const Id& peer);
  // The same request to a sender this account holds no session or card of, sealed as a
  // first message from the directory's card, within the budget of unheld_asks_; false when
  // nothing was staged.
  bool ask_unheld(const Id& peer, std::string_view control);
  bool stage_op(const Id& peer, std::string_view op, ResultValue control = ResultValue::object());
  ChatMessage unopened_notice(const Id& peer);
  // The control op of that request: once a while per peer, the texts to the sender that it
  // has not acknowledged are sent again by send_again, at the end of the poll, which says so
  // in the conversation. True when any request was due.
  std::optional<ChatMessage> on_resend(const Id& sender, const platform::json::Value& object);
  bool send_again();
  // Sends the peer again, over the session seal_for picks, the texts it has not acknowledged
  // (the newest kMaxSentAgain) and the group traffic kept for it, staged; `named` copies name
  // the envelopes they went out in. `asked`: the peer asked, so pending texts are still on
  // their way and the conversation says what was done. True when anything was sent or said.
  bool resend_unacknowledged(const Id& peer, bool named, bool asked);
  // A session started offline from the peer's stored card, while something sent on it is
  // unacknowledged: the directory is asked for the card, and when it was replaced, what went
  // on that session is sent again, unasked, ahead of anything newer. `directory_missed` is
  // set when the directory did not answer, and then nothing more is asked of it. True when
  // anything was staged.
  bool resend_if_card_replaced(const Id& peer, bool& directory_missed);
  // The answer that something could not be sent again: the conversation says that a message
  // was not delivered, once per request this account made.
  std::optional<ChatMessage> on_unsent(const Id& sender, const platform::json::Value& object);
  // A text sent again that names its first envelopes: dropped when one of them opened here.
  std::optional<ChatMessage> on_resent(const Id& sender, const platform::json::Value& object);
  // Notes the envelope a text to the peer went out in, for a later copy to name.
  void note_sent_text(const Id& peer, std::span<const std::uint8_t> sealed, std::uint64_t message);
  // A text from the sender, logged, bounded as a stranger's, and acknowledged when kept.
  std::optional<ChatMessage> file_text(const Id& sender, std::span<const std::uint8_t> text);
  // Remembers a filed envelope's digest, the oldest forgotten past kRememberedEnvelopes.
  void remember_filed(const std::array<std::uint8_t, 32>& digest);
  CommandResponse account_id_command() const;
  CommandResponse log_command() const;
  // Sending: seal, stage in the outbox, make durable, then submit, and the commands built
  // on it. `card_fetched` says the stored card came from the directory a moment ago, so a
  // first message is built from it without asking the directory again.
  Result<std::vector<std::uint8_t>, AppError> seal_for(const Id& peer,
                                                       std::span<const std::uint8_t> plaintext,
                                                       bool card_fetched = false);
  // Queues the sealed message behind everything else in the outbox; it leaves with
  // submit_staged.
  void stage(const Id& peer, std::vector<std::uint8_t> sealed);
  // The durability hook, when something was sealed since it last succeeded.
  Result<void, AppError> make_durable();
  // One durability save, then every staged entry is offered to the relay, oldest first,
  // after what is still queued to its peer. An entry the relay refuses for good is dropped
  // and its error answered (after the others were offered); one the relay cannot take yet
  // stays queued, as do all of them when the save fails.
  Result<void, AppError> submit_staged();
  // One round over the outbox, under the rule every submit loop shares: a flush offers
  // every entry; a command its staged entries from `first` on, each after the older
  // entries to its peer. A staged entry the relay refuses for good is dropped with what
  // was staged behind it for its peer, and the first such refusal answered; an older or a
  // flushed one stays queued.
  struct Offered {
    bool taken = false;
    std::optional<AppError> refused;
  };
  Offered offer_outbox(std::size_t first, bool staged);
  // Takes the relay's acceptance of outbox entry i: removes it, and clears the pending
  // flag of the 1:1 message it carried once no other entry carries that message.
  void accept_entry(std::size_t i);
  // Removes a message logged by a send that then failed.
  void unlog(std::uint64_t seq);
  bool can_send(std::string_view id) const;
  Result<void, AppError> send_command(const Command::Send& command);
  // "poll": flush the outbox, sweep expired messages, fetch and file what is queued, then
  // answer what it filed and which conversations changed.
  Result<ResultValue, AppError> poll_command();
  // Offers the relay every outbox entry, oldest first, after a durability save when
  // something in it may not be durable yet. True when the relay took any.
  bool flush_outbox();
  // Drops the messages whose disappearing timer ran out. True when it dropped any.
  bool sweep_expired();
  // Fetches every queued envelope under one route proof and files it, each made durable
  // before the fetch that lets the relay drop it. `changed`: the poll changed state before
  // the fetch, which a failed fetch still reports through `dirty`.
  struct Fetched {
    bool any = false;
    // The queue was read to its end and everything fetched is durable.
    bool drained = false;
    // The result form of each message filed, in order.
    ResultValue messages;
  };
  Result<Fetched, AppError> fetch_queued(bool changed);
  // Opens one fetched envelope and files what it holds; a receipt it owes is sealed into
  // owed_receipts_, replies are staged. Nothing when it filed no message.
  std::optional<ChatMessage> file_envelope(std::span<const std::uint8_t> envelope);
  // Keeps an envelope that failed with `error` in awaiting_sender_card when it waits for
  // its sender's card, or is behind one that does. False when it is not kept.
  bool set_aside(const Id& sender, std::span<const std::uint8_t> envelope,
                 client::ClientError::Kind error);
  // Files again what waits for senders' cards, in order, until the directory is out of
  // reach; appends each message filed to `messages` and its seq to `filed`. True when the
  // list changed.
  bool file_set_aside(ResultValue& messages, std::vector<std::uint64_t>& filed);
  static constexpr std::size_t kMaxAwaitingSenderCard = 64;
  static constexpr std::size_t kMaxAwaitingSenderBytes = std::size_t{8} << 20;
  // Makes what the batch filed (when `filed`) or sealed durable, then lets out what it
  // produced: receipts and staged replies. False when the save failed: nothing left, and
  // the relay must not be asked again.
  bool end_batch(bool filed);
  // Offers the relay every owed receipt and marker, after the save that holds them; keeps
  // those it cannot take yet. True when it took or refused any.
  bool send_receipts();
  // Keeps a receipt owed for what this poll filed, within the bounds of owed receipts.
  void owe_filed_receipt(const Id& peer, std::vector<std::uint8_t> sealed);
  // One more receipt to a peer would push out one that was never offered: the batch ends
  // first, so that a long backlog from one peer loses none of its receipts.
  bool receipts_would_overflow() const;
  // Seals a delivery receipt over the plaintext, on an existing session only.
  std::optional<std::vector<std::uint8_t>> seal_receipt(const Id& peer,
                                                        std::span<const std::uint8_t> plaintext);
  // A control plaintext from a sender that is not blocked, handed to its op's handler
  // through the table of ops.
  std::optional<ChatMessage> handle_control(const Id& sender,
                                            std::span<const std::uint8_t> plaintext);
  // Contacts, pairing and usernames.
  Result<void, AppError> publish_self();
  // Offers the directory the card it has not taken yet.
  Result<void, AppError> upload_unpublished_card();
  Result<void, AppError> add_contact(const Command::AddContact& command);
  Result<ResultValue, AppError> pairing_code();
  Result<ResultValue, AppError> add_by_pairing(const Command::AddByPairing& command);
  Result<ResultValue, AppError> claim_username(const Command::ClaimUsername& command);
  Result<ResultValue, AppError> add_by_username(const Command::AddByUsername& command);
  Result<ResultValue, AppError> safety_number(const Command::SafetyNumber& command) const;
  // Whether the id is this account's own: never stored as a contact.
  bool is_own(const Id& id) const;
  // Whether the user added the account, as opposed to holding its card for group traffic.
  bool is_added_contact(const Id& id) const;
  // The user just added the account: it is a contact now, and its held invitations are
  // answered.
  void contact_added(const Id& id);
  // Conversation views and settings.
  // The result of "history" as compact JSON text.
  std::string history(const Command::History& command) const;
  // The results of "history_page", "file" and "conversations" as compact JSON text.
  std::string history_page(const Command::HistoryPage& command);
  Result<std::string, AppError> file_command(const Command::File& command) const;
  std::string conversations(const Command::Conversations& command) const;
  // The reference a page answer shows for the attachment of the message with `seq`: the
  // same for as long as this controller lives, so the page may keep what it fetched.
  const std::string& file_ref(std::uint64_t seq) const;
  ResultValue conversation_flags() const;
  // {"contacts": the id of every contact the user added, ascending}.
  ResultValue contact_ids() const;
  // Parses the id, then adds it to the set when on and removes it otherwise.
  static Result<void, AppError> set_flag(std::set<Id>& flags, std::string_view peer, bool on);
  CommandResponse delete_conversation(const Command::DeleteConversation& command);
  Result<void, AppError> clear_history(const Command::ClearHistory& command);
  // Receipts, read markers, timers and deletion.
  Result<void, AppError> mark_read(const Command::MarkRead& command);
  Result<void, AppError> set_disappearing(const Command::SetDisappearing& command);
  // The control ops of receipts and deletion, each from a sender that is not blocked.
  std::optional<ChatMessage> on_receipt(const Id& sender, const platform::json::Value& object);
  std::optional<ChatMessage> on_read(const Id& sender, const platform::json::Value& object);
  std::optional<ChatMessage> on_timer(const Id& sender, const platform::json::Value& object);
  std::optional<ChatMessage> on_timer_ack(const Id& sender, const platform::json::Value& object);
  // Tells the peer the timer of the text that is sealed next; false when it could not be
  // sealed.
  bool stage_written_under(const Id& peer, std::string_view digest, std::uint64_t secs);
  std::optional<ChatMessage> on_written_under(const Id& sender,
                                              const platform::json::Value& object);
  // The timer the sender said a text with this digest was written under, taken once.
  std::optional<std::uint64_t> take_written_under(const Id& sender, const std::string& digest);
  std::optional<ChatMessage> on_delete(const Id& sender, const platform::json::Value& object);
  // Attachments.
  Result<ResultValue, AppError> send_attachment(const Command::SendAttachment& command);
  // The control ops of files, each from a sender that is not blocked.
  std::optional<ChatMessage> on_attachment(const Id& sender, const platform::json::Value& object);
  std::optional<ChatMessage> on_attachment_chunk(const Id& sender,
                                                 const platform::json::Value& object);
  // Gives up the files whose chunks stopped coming longer ago than they may (as long as the
  // relay keeps them, or much less for strangers), each said in its conversation; the poll
  // reports those notices. True when any went.
  bool expire_partials(std::int64_t now);
  // Groups.
  Result<mls::MlsEngine*, AppError> mls_engine();
  Result<ResultValue, AppError> create_group(const Command::CreateGroup& command);
  Result<void, AppError> group_send(const Command::GroupSend& command);
  // True when the control message was sent or queued for the member, also to wait for the
  // member's card.
  bool send_group_control(const Id& member, const ResultValue& object);
  // Seals into the outbox what waited for members' cards, for each member whose card can
  // be fetched now. True when it sealed any.
  bool seal_awaiting_card();
  // Awaiting cards, at most; beyond it a member's copy is not kept.
  static constexpr std::size_t kMaxAwaitingCard = 1024;
  // Queues a group control for the member in awaiting_card, under the seq of the message
  // it carries, for seal_awaiting_card; false when the queue is full.
  bool wait_to_seal(const Id& member, std::span<const std::uint8_t> plaintext,
                    std::uint64_t message);
  // Keeps a group control just sealed for the member, under the seq of the message it
  // carries, when it went on a session started offline or not heard from yet; the oldest
  // of the member's give way beyond kMaxOfflineCopies.
  void keep_offline_copy(const Id& member, std::span<const std::uint8_t> plaintext,
                         std::uint64_t message);
  // Seals again, staged, the group traffic kept for the member by keep_offline_copy, which
  // is then forgotten unless it went on a session the member has not been heard from on;
  // the member's group engine drops what it had already. A copy that cannot be sealed now
  // waits in awaiting_card.
  void resend_offline_copies(const Id& member);
  static constexpr std::size_t kMaxOfflineCopies = 16;
  // A commit of the group to each of `members` but `except`.
  void send_commit(const std::string& gid_text, std::span<const std::uint8_t> commit,
                   std::vector<Id> members, std::optional<Id> except);
  // Answers an invitation with a key package, the same one however often it is asked; false
  // when none could be made.
  bool answer_invitation(const Id& inviter, const Id& gid, const std::string& gid_text);
  // Keeps an invitation from an account the user has not added; the line that tells the
  // user, when it was not held already.
  std::optional<ChatMessage> hold_invitation(const Id& inviter, const Id& gid,
                                             const platform::json::Value& object);
  // The group control ops, each from a sender that is not blocked.
  std::optional<ChatMessage> on_key_package_request(const Id& sender,
                                                    const platform::json::Value& object);
  std::optional<ChatMessage> on_key_package(const Id& sender, const platform::json::Value& object);
  std::optional<ChatMessage> on_welcome(const Id& sender, const platform::json::Value& object);
  std::optional<ChatMessage> on_commit(const Id& sender, const platform::json::Value& object);
  std::optional<ChatMessage> on_group_message(const Id& sender,
                                              const platform::json::Value& object);
  std::optional<ChatMessage> on_leave(const Id& sender, const platform::json::Value& object);
  std::optional<ChatMessage> on_end(const Id& sender, const platform::json::Value& object);
  // Decision views.
  CommandResponse decisions(const Command::Decisions& command) const;
  // Passphrase backups.
  Result<ResultValue, AppError> backup_export(const Command::BackupExport& command);
};

}  // namespace orvalin::app
