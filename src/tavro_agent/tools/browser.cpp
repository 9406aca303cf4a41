#include "tavro_agent/tools/browser.h"

#include "tavro_agent/tools/browser_session.h"

namespace tavro_agent::tools::browser {

ToolGroup browser_group() {
  ToolGroup g;
  g.name = "browser";
  g.load = [](base::Os) {
    std::vector<ToolRow> rows = session_rows();
    return rows;
  };
  return g;
}

}  // namespace tavro_agent::tools::browser
