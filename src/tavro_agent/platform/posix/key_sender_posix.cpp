#include "tavro_agent/tools/_util.h"

namespace tavro_agent::tools::util {

// SendInput exists only on Windows.
KeySender* system_key_sender() { return nullptr; }

}  // namespace tavro_agent::tools::util
