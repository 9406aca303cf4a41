// The update manifest and the version texts in it: an offer only for a newer version of this
// platform, with the members it had; the comparison is a total order on any text.
#include <string>

#include "fuzz_check.h"
#include "tavro_agent/updater.h"

namespace updater = tavro_agent::updater;
namespace net = tavro_agent::net;

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

void check_versions(const std::string& a, const std::string& b, const std::string& c) {
  FUZZ_CHECK(updater::compare_versions(a, a) == 0);
  const int ab = sign(updater::compare_versions(a, b));
  FUZZ_CHECK(ab == -sign(updater::compare_versions(b, a)));
  const int bc = sign(updater::compare_versions(b, c));
  if (ab == bc && ab != 0) FUZZ_CHECK(sign(updater::compare_versions(a, c)) == ab);
  // Appending ".0" pieces makes a version newer only by length, never older.
  FUZZ_CHECK(updater::compare_versions(a + ".0", a) > 0);
}

void check_manifest(const std::string& body, const std::string& running, const char* key) {
  updater::UpdaterDeps deps;
  deps.backend_url = "http://127.0.0.1:1";
  deps.running_version = running;
  deps.platform_key = key;
  deps.temp_dir = "/nonexistent";
  deps.fetch = [&](const net::Request&) {
    net::Response r;
    r.status = 200;
    r.body = body;
    return r;
  };
  deps.download = [](const net::Request&, const net::SinkFn&,
                     const net::ProgressFn&) -> net::Response {
    __builtin_trap();  // a check never downloads
  };
  updater::Updater u(std::move(deps));
  auto offer = u.check_for_update(1);
  if (!offer) return;
  const fuzz::Json doc = fuzz::Json::parse(body);  // an offer comes only from valid JSON
  FUZZ_CHECK(doc.is_object() && doc.contains(key) && doc[key].is_object());
  const fuzz::Json& entry = doc[key];
  FUZZ_CHECK(entry["version"].is_string() && entry["version"].get<std::string>() == offer->version);
  FUZZ_CHECK(!offer->version.empty());
  FUZZ_CHECK(updater::compare_versions(offer->version, running) > 0);
  auto text = [&](const char* name) {
    return entry.contains(name) && entry[name].is_string() ? entry[name].get<std::string>()
                                                           : std::string();
  };
  FUZZ_CHECK(offer->download_url == text("url"));
  FUZZ_CHECK(offer->sha256 == text("sha256"));
  if (offer->notes)
    FUZZ_CHECK(entry.contains("notes") && *offer->notes == entry["notes"].get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string in = fuzz::bytes(data + 1, size - 1);
  static const char* const kKeys[] = {"linux", "windows", "macos"};
  if (data[0] & 1) {
    auto p = fuzz::pieces(in, 3);
    check_versions(p[0], p[1], p[2]);
  } else {
    auto p = fuzz::pieces(in, 2);
    check_manifest(p[1], p[0], kKeys[(data[0] >> 1) % 3]);
  }
  return 0;
}
