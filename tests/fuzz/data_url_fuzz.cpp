// Data URLs of pasted images and the Base64 codec under them: what decodes re-encodes to a
// URL that decodes to the same type and bytes, and any bytes survive encode then decode.
#include <string>

#include "fuzz_check.h"
#include "tavro_agent/web_app/attachments.h"

namespace web = tavro_agent::web_app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = fuzz::bytes(data, size);

  const std::string enc = web::base64_encode(in);
  FUZZ_CHECK(enc.size() == (in.size() + 2) / 3 * 4);
  FUZZ_CHECK(
      enc.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
      std::string::npos);
  auto back = web::base64_decode(enc);
  FUZZ_CHECK(back && *back == in);

  if (auto decoded = web::base64_decode(in)) {
    FUZZ_CHECK(decoded->size() <= in.size() / 4 * 3);
    auto again = web::base64_decode(web::base64_encode(*decoded));
    FUZZ_CHECK(again && *again == *decoded);
  }

  if (auto url = web::parse_data_url(in)) {
    FUZZ_CHECK(!url->mime.empty());
    FUZZ_CHECK(url->mime.find(';') == std::string::npos);
    FUZZ_CHECK(url->content.size() <= in.size() / 4 * 3);
    auto round =
        web::parse_data_url("data:" + url->mime + ";base64," + web::base64_encode(url->content));
    FUZZ_CHECK(round && round->mime == url->mime && round->content == url->content);
  } else {
    // Refused only without a comma or with bad Base64 after it.
    size_t comma = in.find(',');
    FUZZ_CHECK(comma == std::string::npos || !web::base64_decode(in.substr(comma + 1)));
  }
  return 0;
}
