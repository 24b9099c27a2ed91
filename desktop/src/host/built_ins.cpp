/*
 * Gathers three build-time macro values into one constant, built on first use.
 */
#include "startup.hpp"

namespace orvalin::desktop {

const BuiltIns& built_ins() {
  static const BuiltIns values{ORVALIN_DEFAULT_RELAY_URL, ORVALIN_KT_VRF_PIN, ORVALIN_KT_LOG_PIN};
  return values;
}

}  // namespace orvalin::desktop
