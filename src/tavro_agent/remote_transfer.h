#pragma once
/// File transfers between the operator and this machine, under transfer tokens: a download
/// streamed into a temporary file renamed over the target, and an upload of at most 100 MiB.
/// Each returns the message to queue for the operator.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavro_agent/base/cancellation.h"
#include "tavro_agent/base/json.h"

namespace tavro_agent::remote {

inline constexpr uint64_t kMaxUpload = 104857600;
inline constexpr const char* kReceivedFolder = "ZodezER_idirovoza";

/// The name a received file is saved under: the last component (both "/" and "\" separate),
/// drive and UNC prefixes dropped, control characters and invalid UTF-8 replaced; ".", ".."
/// or nothing give "archivo". With `windows`, also `<>:"|?*` become "_", trailing dots and
/// blanks go, and device names (CON, NUL, COM1, LPT1... with any extension) get a "_" prefix.
std::string safe_file_name(const std::string& name, bool windows);

/// "{base}/v1/agents/transfer/{token}?machine_id={id}", the token one percent-encoded path
/// segment (dots included, so "." or ".." cannot climb out of it).
std::string transfer_url(const std::string& base_url, const std::string& token,
                         const std::string& machine_id);

/// "~/Downloads/ZodezER_idirovoza" of the account the agent runs as.
std::filesystem::path received_folder();

struct TransferContext {
  std::string base_url;  ///< without trailing "/"
  std::string bearer;
  std::string machine_id;
  base::CancellationToken cancel;
};

/// Downloads the operator's file into `folder` (created if needed); returns a "file_done" or
/// "file_error" message.
base::Json receive_file(const TransferContext& ctx, const std::string& name,
                        const std::string& token, const std::filesystem::path& folder);

/// Uploads `path`; returns nothing on success (the backend hands the file to the operator),
/// else a "file_error" message.
std::optional<base::Json> send_file(const TransferContext& ctx, const std::string& path,
                                    const std::string& token);

}  // namespace tavro_agent::remote
