#pragma once
/// The identity record and its file "agent.json" (per user and machine-wide).

#include <filesystem>
#include <optional>
#include <string>

namespace tavro_agent {

struct Identity {
  std::string machine_id;
  std::optional<std::string> jwt_token;
  std::optional<std::string> user_email;
  bool auto_mode = false;
  bool unattended_enabled = false;
  std::optional<std::string> device_token;
  std::optional<std::string> unattended_code;
  bool unattended_gui = false;

  bool operator==(const Identity&) const = default;
};

/// SHA-256 (hex) of the first seed that yields a value: MachineGuid on Windows, the
/// IOPlatformUUID of ioreg on macOS, otherwise "node|host|arch".
std::string compute_machine_id();

/// The seed of the macOS source from `ioreg -d2 -c IOPlatformExpertDevice` output; empty
/// when the output names no usable IOPlatformUUID.
std::string parse_ioreg_platform_uuid(const std::string& ioreg_output);

/// The exact text of the file: eight members in order, two-space indentation, non-ASCII as
/// \u escapes, absent as null, no final line break.
std::string identity_file_text(const Identity& identity);

/// Reads a file's text: nothing unless it is a JSON object. A missing or empty machine_id is
/// computed afresh.
std::optional<Identity> parse_identity_file(const std::string& text);

/// Reads a file; nothing when missing, unreadable or malformed.
std::optional<Identity> read_identity_file(const std::filesystem::path& path);

Identity load_identity();
/// Throws std::filesystem::filesystem_error (with the system's text) on I/O failure.
void save_identity(const Identity& identity);
std::optional<Identity> load_machine_identity();
void save_machine_identity(const Identity& identity);
void provision_machine_identity(const std::string& machine_id, const std::string& device_token,
                                const std::optional<std::string>& user_email, bool auto_mode);
void clear_machine_identity();

}  // namespace tavro_agent
