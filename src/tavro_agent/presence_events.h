#pragma once
/// What one presence event asks of the channel, read from its data alone: a pure function,
/// so that every rule about members, defaults and malformed input is tested and fuzzed apart
/// from the connection.

#include <string>
#include <string_view>

#include "tavro_agent/base/json.h"

namespace tavro_agent {

struct PresenceAction {
  enum class Kind {
    Skip,        ///< not an event: empty data, not JSON, not an object, `type` not text
    Ignore,      ///< keep-alive, greeting, unknown type
    DropCall,    ///< a tool call without command id or tool name: no answer
    ToolCall,
    Approval,
    StreamStart,
    StreamStop,
    SetMonitor,
    Control,
    Input,
    ClipboardSet,
    ClipboardGet,
    RecvFile,
    SendFile,
  };
  Kind kind = Kind::Skip;
  std::string skip_reason;  ///< Skip: why, in a few words (one log line per reason)
  std::string type;         ///< the event's `type`, when it is text

  // ToolCall
  base::Json command_id;  ///< as received
  std::string tool_name;
  base::Json args;  ///< as received; null when missing (the call runs with no arguments)
  bool requires_confirm = false;

  // Approval
  base::Json session_id;      ///< as received, null when missing
  std::string operator_name;  ///< "" when missing or not text

  // Stream operations
  base::Json monitor;  ///< SetMonitor: as received, 1 when missing
  bool on = false;     ///< Control: the truth value of `on`
  base::Json event;    ///< Input: the whole event
  std::string text;    ///< ClipboardSet
  std::string name;    ///< RecvFile: "archivo" when missing, null or empty
  std::string token;   ///< RecvFile, SendFile
  std::string path;    ///< SendFile
};

PresenceAction read_presence_event(std::string_view data);

}  // namespace tavro_agent
