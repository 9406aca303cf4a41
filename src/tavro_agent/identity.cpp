/*
 * Keeps the agent's identity record as JSON text and derives a machine id by hashing a platform
 * seed. `identity_file_text` and `parse_identity_file` convert between the record and its text,
 * and `read_identity_file` adds the file checks on top of parsing. The per-user file is written
 * owner-only and the machine-wide file machine-wide, both through `write_identity`. The loaders
 * differ on a missing file: `load_identity` returns a fresh record holding only a computed machine
 * id, while `load_machine_identity` returns nothing. Parsing a record without a machine id reruns
 * the seed lookup.
 */
#include "tavro_agent/identity.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "tavro_agent/base/atomic_file.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/config.h"
#include "tavro_agent/platform/file_security.h"
#include "tavro_agent/platform/host_info.h"
#include "tavro_agent/platform/registry.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent {
namespace fs = std::filesystem;
using base::Json;

namespace {

// Each digest byte becomes two lowercase hex digits, high nibble first, so 0xa5 gives "a5" and
// SHA-256's 32 bytes give 64 characters.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// Seeds are tried in order: the registry MachineGuid on Windows, then the ioreg UUID on macOS. Any
// other platform, an empty value, a failed command or an exception from running ioreg ends at the
// host-name seed.
std::string machine_seed() {
  if (base::is_win()) {
    auto guid = platform::system_registry().read_string(
        platform::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    if (guid && !guid->empty()) return *guid;
  } else if (base::is_mac()) {
    try {
      auto r = tools::util::run_cmd({"ioreg", "-d2", "-c", "IOPlatformExpertDevice"}, 5);
      if (r.code == 0) {
        std::string uuid = parse_ioreg_platform_uuid(r.out);
        if (!uuid.empty()) return uuid;
      }
    } catch (...) {
      // falls through to the host-name seed
    }
  }
  // The host fields are joined with "|", so node "a", host "b" and machine "x86_64" give
  // "a|b|x86_64".
  auto host = platform::host_info();
  return host.node_name + "|" + host.host_name + "|" + host.machine;
}

// An absent value is written as JSON null, so the file always carries the key.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A missing key and null both read as absent. A string is returned as is, and any other value is
// returned as its JSON text, so 42 reads as "42".
std::optional<std::string> read_optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();  // a stored non-text value is kept as its JSON text
}

// A missing key is false; any present value is judged by `base::truthy`.
bool read_flag(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && base::truthy(*it);
}

// `create_directories` without an error code throws filesystem_error on failure. The access
// callback receives the temporary path that `write_file_atomic` writes.
void write_identity(const fs::path& file, const Identity& id, platform::FileAccess access) {
  fs::create_directories(file.parent_path());
  base::write_file_atomic(file, identity_file_text(id), [access](const fs::path& temp) {
    platform::apply_file_access(temp, access);
  });
}

}  // namespace

// Only the first line naming IOPlatformUUID decides; if it has no '=' the result is empty. For
// example, `"IOPlatformUUID" = "ABC-1"` is cut after '=', then spaces are trimmed, then the
// quotes, giving ABC-1.
std::string parse_ioreg_platform_uuid(const std::string& output) {
  for (const auto& line : base::split_lines(output)) {
    if (line.find("IOPlatformUUID") == std::string::npos) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return {};
    return base::trim_chars(base::trim(line.substr(eq + 1)), "\"");
  }
  return {};
}

// The result is not cached: each call repeats the seed lookup, including the ioreg run on macOS.
std::string compute_machine_id() { return sha256_hex(machine_seed()); }

std::string identity_file_text(const Identity& id) {
  Json j = Json::object();
  j["machine_id"] = id.machine_id;
  j["jwt_token"] = optional_text(id.jwt_token);
  j["user_email"] = optional_text(id.user_email);
  j["auto_mode"] = id.auto_mode;
  j["unattended_enabled"] = id.unattended_enabled;
  j["device_token"] = optional_text(id.device_token);
  j["unattended_code"] = optional_text(id.unattended_code);
  j["unattended_gui"] = id.unattended_gui;
  base::DumpOptions opts;
  opts.indent = 2;
  opts.ensure_ascii = true;
  return base::dumps(j, opts);
}

// Malformed text, or JSON that is not an object such as an array, yields nothing. Flags that are
// missing read as false.
std::optional<Identity> parse_identity_file(const std::string& text) {
  Json j = base::parse_or_discarded(text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Identity id;
  auto mid = read_optional_text(j, "machine_id");
  id.machine_id = (mid && !mid->empty()) ? *mid : compute_machine_id();
  id.jwt_token = read_optional_text(j, "jwt_token");
  id.user_email = read_optional_text(j, "user_email");
  id.auto_mode = read_flag(j, "auto_mode");
  id.unattended_enabled = read_flag(j, "unattended_enabled");
  id.device_token = read_optional_text(j, "device_token");
  id.unattended_code = read_optional_text(j, "unattended_code");
  id.unattended_gui = read_flag(j, "unattended_gui");
  return id;
}

// The error-code overload turns stat failures into "not a regular file", so a missing path or a
// directory yields nothing rather than throwing.
std::optional<Identity> read_identity_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_identity_file(buf.str());
}

// The fresh record is only returned and is never saved here.
Identity load_identity() {
  if (auto id = read_identity_file(IDENTITY_FILE())) return *id;
  Identity fresh;
  fresh.machine_id = compute_machine_id();
  return fresh;
}

void save_identity(const Identity& identity) {
  write_identity(IDENTITY_FILE(), identity, platform::FileAccess::OwnerOnly);
}

std::optional<Identity> load_machine_identity() { return read_identity_file(MACHINE_IDENTITY_FILE()); }

void save_machine_identity(const Identity& identity) {
  write_identity(MACHINE_IDENTITY_FILE(), identity, platform::FileAccess::MachineWide);
}

// Builds a new record rather than merging, so any stored jwt_token, unattended_code or
// unattended_gui is dropped. unattended_enabled is always set.
void provision_machine_identity(const std::string& machine_id, const std::string& device_token,
                                const std::optional<std::string>& user_email, bool auto_mode) {
  Identity id;
  id.machine_id = machine_id;
  id.device_token = device_token;
  id.user_email = user_email;
  id.auto_mode = auto_mode;
  id.unattended_enabled = true;
  save_machine_identity(id);
}

// The error-code overload makes a missing file or a failed removal silent.
void clear_machine_identity() {
  std::error_code ec;
  fs::remove(MACHINE_IDENTITY_FILE(), ec);
}

}  // namespace tavro_agent
