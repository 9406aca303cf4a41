/*
 * Builds the registry's row table from the tool groups and answers lookups by name. Non-desktop
 * groups are loaded straight into the table. All desktop groups are loaded in a first pass; if any
 * of them throws, every desktop group's declared tools become stubs that return
 * desktop_unavailable with the first failure's reason. A lookup scans the built-in rows in order
 * and then asks the custom source, which can be swapped at runtime under its own mutex.
 */
#include "tavro_agent/tools/registry.h"

#include <mutex>
#include <stdexcept>

namespace tavro_agent::tools {

Json desktop_unavailable(const std::string& reason) {
  return failure("GUI/escritorio no disponible en este equipo (" + reason + ")");
}

Registry::Registry(const std::vector<ToolGroup>& groups, base::Os os) {
  if (os == base::Os::Other) {
    throw std::runtime_error("Plataforma no soportada: " + base::platform_id());
  }
  // Desktop groups load (or fail) together: one failure replaces all of them.
  std::vector<std::vector<ToolRow>> loaded(groups.size());
  // The first pass has to finish before any rows are added, so that a failure in a later desktop
  // group also replaces the earlier groups that loaded fine.
  for (size_t i = 0; i < groups.size(); ++i) {
    if (!groups[i].desktop) continue;
    try {
      loaded[i] = groups[i].load(os);
    } catch (const std::exception& e) {
      // The first failure's message wins.
      if (desktop_reason_.empty()) desktop_reason_ = e.what();
      // An empty message becomes "error", because an empty reason is read as success.
      if (desktop_reason_.empty()) desktop_reason_ = "error";
    }
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    const ToolGroup& g = groups[i];
    if (!g.desktop) {
      // An exception from a non-desktop group leaves the constructor unhandled.
      for (auto& row : g.load(os)) rows_.push_back(std::move(row));
      continue;
    }
    if (desktop_reason_.empty()) {
      for (auto& row : loaded[i]) rows_.push_back(std::move(row));
      continue;
    }
    for (const auto& info : g.declared) {
      // Each stub captures its own copy of the reason.
      std::string reason = desktop_reason_;
      rows_.push_back(ToolRow{info.name, info.requires_confirmation, info.description,
                              [reason](const Json&) { return desktop_unavailable(reason); }});
    }
  }
}

std::optional<ToolEntry> Registry::get(const std::string& name) const {
  for (const auto& row : rows_) {
    // The first row with a matching name wins, so a built-in tool hides a custom tool of the same
    // name.
    if (row.name == name) return row.entry();
  }
  // The shared_ptr is copied under the lock, which keeps the source alive after the lock is
  // released even if it is replaced meanwhile.
  std::shared_ptr<CustomToolSource> custom = custom_source();
  if (custom) return custom->get_custom(name);
  return std::nullopt;
}

bool Registry::requires_confirmation(const std::string& name) const {
  auto e = get(name);
  // An unknown tool needs no confirmation.
  return e ? e->requires_confirmation : false;
}

std::string Registry::description(const std::string& name) const {
  auto e = get(name);
  // An unknown tool is described by its own name.
  return e ? e->description : name;
}

void Registry::reload_custom_at_turn_start() const {
  std::shared_ptr<CustomToolSource> custom = custom_source();
  if (custom) custom->reload();
}

void Registry::set_custom_source(std::shared_ptr<CustomToolSource> source) {
  std::lock_guard<std::mutex> lock(*custom_mu_);
  custom_ = std::move(source);
}

std::shared_ptr<CustomToolSource> Registry::custom_source() const {
  std::lock_guard<std::mutex> lock(*custom_mu_);
  return custom_;
}

}  // namespace tavro_agent::tools
