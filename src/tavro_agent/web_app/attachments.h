#pragma once
/// The files that wait to go with the next chat turn: added from the file picker or a pasted
/// image, removed by the user, taken all at once by the turn.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_agent/base/base64.h"
#include "tavro_agent/base/json.h"

namespace tavro_agent::web_app {

/// Largest accepted attachment, in bytes.
inline constexpr size_t kMaxAttachmentBytes = 18'000'000;

struct PendingAttachment {
  long long id = 0;
  std::string name;
  std::string mime;
  std::string data;  ///< standard Base64
  size_t size = 0;
};

class AttachmentStore {
 public:
  /// The chip {id, name, mime, size, kind}, or {error} for an empty or oversized content
  /// (then nothing is added and the counter does not move). Empty `mime` becomes
  /// "application/octet-stream".
  base::Json add(const std::string& name, const std::string& mime, std::string_view content);
  /// A file chosen in the picker, under its base name and the MIME type of its extension:
  /// the chip or the refusal, or null when it cannot be read (missing, not a regular file, a
  /// read error, no memory for it). The size is checked before anything is read, and at most
  /// one byte past the limit is ever read, so a file that grows meanwhile is refused too.
  base::Json add_file(const std::filesystem::path& path);
  /// Drops every attachment with that id.
  void remove(long long id);
  /// Every pending attachment in order; the list is left empty.
  std::vector<PendingAttachment> take_all();

 private:
  std::mutex mu_;
  long long counter_ = 0;
  std::vector<PendingAttachment> pending_;
};

/// The MIME type that a file name's extension suggests; "" when unknown.
std::string mime_type_for_name(const std::string& file_name);

struct DataUrl {
  std::string mime;
  std::string content;  ///< decoded bytes
};
/// Splits "data:<mime>[;...],<base64>"; nothing without a comma or with bad Base64. A header
/// without a MIME type gives "image/png".
std::optional<DataUrl> parse_data_url(const std::string& data_url);

using base::base64_decode;
using base::base64_encode;

}  // namespace tavro_agent::web_app
