/*
 * Reports that the secure attention sequence is unavailable here; sending it throws
 * std::runtime_error.
 */
#include "tavro_agent/platform/secure_attention.h"

#include <stdexcept>

namespace tavro_agent::platform {

bool has_secure_attention() { return false; }

void send_secure_attention() {
  throw std::runtime_error("la secuencia de atencion segura solo existe en Windows");
}

}  // namespace tavro_agent::platform
