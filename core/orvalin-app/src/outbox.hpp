#pragma once

#include <string_view>

#include "orvalin/client/error.hpp"
#include "orvalin/keys/proof.hpp"

namespace orvalin::app {

// The relay's answer for a message it cannot take yet; treated as a network failure.
inline constexpr std::string_view kItemAlreadyPending = keys::kItemAlreadyPendingReason;
// The relay's answer when its whole store is full; also kept and handed over again.
inline constexpr std::string_view kStorageFull = keys::kStorageFullReason;

namespace detail {
bool counts_as_network_failure(const client::transport::TransportError& error);
}  // namespace detail

}  // namespace orvalin::app
