#pragma once

// The group engine's errors, each with its fixed display text beside it. The numeric
// codes are part of what the controller shows, so the order never changes.

#include <cstdint>
#include <string_view>

#include "orvalin/error_list.hpp"

namespace orvalin::mls {

#define ORVALIN_MLS_ENGINE_ERRORS(X)                                 \
  X(SignatureKeyGeneration, "MLS signature key generation failed")   \
  X(KeyPackageBuild, "MLS key package build failed")                 \
  X(GroupCreation, "MLS group creation failed")                      \
  X(AddMember, "MLS add-member failed")                              \
  X(BadIdentifier, "MLS identifier was not 32 bytes")                \
  X(Serialization, "MLS message serialization failed")               \
  X(JoinFromWelcome, "MLS join-from-Welcome failed")                 \
  X(Encryption, "MLS message encryption failed")                     \
  X(Parse, "MLS message could not be parsed")                        \
  X(Decryption, "MLS message decryption failed")                     \
  X(MemberNotFound, "MLS member to remove not found")                \
  X(RemoveMember, "MLS remove-member failed")                        \
  X(ProviderEvidence, "MLS provider-evidence derivation failed")     \
  X(CommitProcessing, "MLS commit processing failed")                \
  X(GroupNotFound, "MLS group not found in engine storage")          \
  X(NotBasicCredential, "MLS credential was not a basic credential") \
  X(LocalDeletion, "MLS local group deletion failed")                \
  X(StateExport, "MLS engine state export failed")                   \
  X(StateRejected, "MLS engine state bytes were rejected")

enum class MlsError : std::uint8_t { ORVALIN_MLS_ENGINE_ERRORS(ORVALIN_LIST_NAME) };

constexpr std::string_view error_text(MlsError error) noexcept {
  using enum MlsError;
  switch (error) { ORVALIN_MLS_ENGINE_ERRORS(ORVALIN_LIST_TEXT_CASE) }
  return "MLS engine error";
}

}  // namespace orvalin::mls
