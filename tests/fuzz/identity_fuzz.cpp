// The identity file reader on arbitrary text, and its round trip through the writer: what is
// written reads back equal and is written again byte for byte.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "tavro_agent/identity.h"

using tavro_agent::Identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::bytes(data, size);
  std::optional<Identity> id = tavro_agent::parse_identity_file(text);
  if (!id) {
    // Only a JSON object is a record.
    fuzz::Json j = tavro_agent::base::parse_or_discarded(text);
    FUZZ_CHECK(j.is_discarded() || !j.is_object());
    return 0;
  }
  FUZZ_CHECK(!id->machine_id.empty());
  const std::string file = tavro_agent::identity_file_text(*id);
  for (char c : file) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  FUZZ_CHECK(!file.empty() && file.back() == '}');
  fuzz::Json j = fuzz::Json::parse(file);
  static const std::vector<std::string> kOrder = {
      "machine_id",         "jwt_token",    "user_email",      "auto_mode",
      "unattended_enabled", "device_token", "unattended_code", "unattended_gui"};
  FUZZ_CHECK(fuzz::keys_of(j) == kOrder);
  std::optional<Identity> again = tavro_agent::parse_identity_file(file);
  FUZZ_CHECK(again && *again == *id);
  FUZZ_CHECK(tavro_agent::identity_file_text(*again) == file);
  return 0;
}
