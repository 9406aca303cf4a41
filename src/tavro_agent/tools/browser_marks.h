#pragma once
/// The numbered DOM marks (browser_annotate) and the tools that act on a marked element by
/// its id (browser_click_by_id, browser_type_by_id). The page keeps the marked elements in a
/// list on its window object, so an id resolves to the very element that was marked.

#include <optional>
#include <vector>

#include "tavro_agent/net/webdriver.h"
#include "tavro_agent/tools/browser_session.h"
#include "tavro_agent/tools/tool.h"

namespace tavro_agent::tools::browser {

/// Under the lock: the element of `id` in the page's last marking; nothing when there is no
/// browser, no such id or the element is gone.
std::optional<net::webdriver::Element> resolve_browser_id(Held& held, long long id);

/// The id that a raw JSON argument names (scroll_to_id, element_id): a positive whole number
/// only (30 or 30.0); nothing for 30.5, "30", 0, true or null.
std::optional<long long> marked_id(const Json& raw);

/// The marks' rows, in catalogue order.
std::vector<ToolRow> marks_rows();

}  // namespace tavro_agent::tools::browser
