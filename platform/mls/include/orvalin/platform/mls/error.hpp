#pragma once

// The errors of the MLS layer, each with its fixed text beside it.

#include <cstdint>
#include <string_view>

#include "orvalin/error_list.hpp"

namespace orvalin::platform::mls {

#define ORVALIN_MLS_ERRORS(X)                                                 \
  X(Truncated, "MLS data ended inside a structure")                           \
  X(TrailingBytes, "MLS data continued after the structure")                  \
  X(NonMinimalLength, "MLS vector length was not minimally encoded")          \
  X(ReservedLengthPrefix, "MLS vector length used the reserved 0b11 prefix")  \
  X(UnknownSelector, "MLS structure selected a variant that is not defined")  \
  X(BadOptional, "MLS optional presence byte was neither 0 nor 1")            \
  X(BadPadding, "MLS private message padding was not all zero")               \
  X(BadLength, "MLS field had the wrong length")                              \
  X(UnsupportedCipherSuite, "MLS cipher suite is not supported")              \
  X(InvalidPublicKey, "MLS public key was refused")                           \
  X(DecryptionFailed, "MLS decryption failed")                                \
  X(BadSignature, "MLS signature did not verify")                             \
  X(BadMac, "MLS MAC did not verify")                                         \
  X(WrongContentType, "MLS content type is not allowed here")                 \
  X(WrongSender, "MLS sender type is not allowed here")                       \
  X(WrongWireFormat, "MLS content was framed for another wire format")        \
  X(LeafOutOfRange, "MLS leaf index is outside the tree")                     \
  X(GenerationConsumed, "MLS ratchet generation was already used or dropped") \
  X(GenerationTooFar, "MLS ratchet generation is too far ahead")              \
  X(InvalidKeyPackage, "MLS key package is invalid")                          \
  X(NoMatchingSecrets, "MLS Welcome holds no secrets for this key package")   \
  X(InvalidTree, "MLS ratchet tree is invalid")                               \
  X(BadParentHash, "MLS ratchet tree parent hash did not verify")             \
  X(WrongGroup, "MLS message belongs to another group")

enum class Error : std::uint8_t { ORVALIN_MLS_ERRORS(ORVALIN_LIST_NAME) };

constexpr std::string_view error_text(Error error) noexcept {
  using enum Error;
  switch (error) { ORVALIN_MLS_ERRORS(ORVALIN_LIST_TEXT_CASE) }
  return "MLS error";
}

}  // namespace orvalin::platform::mls
