#pragma once

// The bodies of the five native commands, without the shell: each takes what the shell
// hands it and answers its JSON value or one error text.

#include <filesystem>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "orvalin/result.hpp"
#include "orvalin/store/keychain.hpp"

namespace orvalin::desktop {

// One request to the controller under the lock, then the save the request calls for.
// Answers the CommandResponse text.
Result<std::string, std::string> command_body(AppState& state, std::string_view body);

// Signs the long poll under the lock and waits outside it: true only for the relay's 200.
Result<bool, std::string> wait_for_delivery_body(AppState& state);

// Opens the backup outside the lock, then saves it and swaps it in under the lock, so no
// save of the old account can land after it.
Result<void, std::string> restore_backup_body(AppState& state, std::string_view data_b64,
                                              std::string_view passphrase);

// Deletes the root key first (a failure changes nothing), tells the peers when the scope
// is exactly "everyone", removes the state files and stops every later save.
Result<void, std::string> delete_account_body(AppState& state, std::string_view scope,
                                              const store::OrvalinKeychainAdapter& keychain);

// A suggested file name as it may be saved: a plain last component, no characters that
// some file systems refuse, at most 120 characters, never a dot file or a device name.
std::string clean_file_name(std::string_view name);
// The n-th alternative to a taken name: "report (1).pdf", "README (1)".
std::string numbered_name(const std::string& name, unsigned n);

// Writes the bytes into the folder under the cleaned name, numbered when taken, never
// over an existing entry; answers the path written.
Result<std::string, std::string> save_file_body(
    const Result<std::filesystem::path, std::string>& downloads, std::string_view name,
    std::string_view data_b64);

// Runs a body as one task: an escaping exception (which poisons a lock it held) and a
// poisoned lock both fail the invocation with the prefix, e.g. "command task failed: ".
template <class F>
auto run_task(std::string_view prefix, F&& body) -> decltype(body()) {
  try {
    auto answer = body();
    if (!answer && answer.error() == kPoisoned) return Err{std::string(prefix) + answer.error()};
    return answer;
  } catch (const std::exception& e) {
    return Err{std::string(prefix) + e.what()};
  } catch (...) {
    return Err{std::string(prefix) + "unknown failure"};
  }
}

}  // namespace orvalin::desktop
