#include "tavro_agent/tools/browser.h"

#include "tavro_agent/tools/browser_marks.h"
#include "tavro_agent/tools/browser_page.h"
#include "tavro_agent/tools/browser_session.h"

namespace tavro_agent::tools::browser {

// Builds the browser catalogue group, whose loader ignores the platform and returns the session
// rows, then the page rows, then the marks rows, moved into one list.
ToolGroup browser_group() {
  ToolGroup g;
  g.name = "browser";
  g.load = [](base::Os) {
    std::vector<ToolRow> rows = session_rows();
    for (auto* more : {&page_rows, &marks_rows}) {
      for (ToolRow& r : more()) rows.push_back(std::move(r));
    }
    return rows;
  };
  return g;
}

}  // namespace tavro_agent::tools::browser
