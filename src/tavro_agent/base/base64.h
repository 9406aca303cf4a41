#pragma once
/// Base64 in the standard alphabet with padding (images for the model, pasted attachments,
/// PowerShell's encoded commands).

#include <optional>
#include <string>
#include <string_view>

namespace tavro_agent::base {

std::string base64_encode(std::string_view bytes);
/// Nothing when malformed; line breaks and blanks inside the text are skipped.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tavro_agent::base
