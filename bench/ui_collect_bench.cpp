// The numbered marks' collection over AT-SPI2 through our element model, against a bare
// libatspi walk of the same properties, on the test application's 150 buttons (a private
// Xvfb, session bus and accessibility bus). Prints the median times and their ratio.
#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/a11y/a11y_session.h"
#include "support/xvfb.h"
#include "tavro_agent/platform/accessibility_native.h"
#include "tavro_agent/tools/ui_auto_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxDepth = 8;
constexpr size_t kLimit = 120;  // the collection's own limit

struct Bare {
  size_t recorded = 0;

  // What the collection reads of an element, in its order, with libatspi alone.
  bool visit(AtspiAccessible* a, int depth) {
    AtspiRole role = atspi_accessible_get_role(a, nullptr);
    if (role == ATSPI_ROLE_PUSH_BUTTON || role == ATSPI_ROLE_CHECK_BOX ||
        role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_TEXT) {
      AtspiRect* r = atspi_component_get_extents(ATSPI_COMPONENT(a), ATSPI_COORD_TYPE_SCREEN,
                                                 nullptr);
      bool sized = r && r->width >= 4 && r->height >= 4;
      g_free(r);
      if (sized) {
        AtspiStateSet* states = atspi_accessible_get_state_set(a);
        bool enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
        g_object_unref(states);
        if (enabled) {
          g_free(atspi_accessible_get_name(a, nullptr));
          g_free(atspi_accessible_get_accessible_id(a, nullptr));
          if (++recorded >= kLimit) return false;
        }
      }
    }
    if (depth >= kMaxDepth) return true;
    int n = atspi_accessible_get_child_count(a, nullptr);
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr);
      if (!c) continue;
      bool go_on = visit(c, depth + 1);
      g_object_unref(c);
      if (!go_on) return false;
    }
    return true;
  }

  void run(const std::string& title) {
    recorded = 0;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < apps; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (!app) continue;
      int windows = atspi_accessible_get_child_count(app, nullptr);
      for (int j = 0; j < windows; ++j) {
        AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, nullptr);
        if (!w) continue;
        gchar* name = atspi_accessible_get_name(w, nullptr);
        if (name && title == name) visit(w, 0);
        g_free(name);
        g_object_unref(w);
      }
      g_object_unref(app);
    }
    g_object_unref(desktop);
  }
};

double median_ms(const std::function<void()>& f, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  using namespace tavro_agent;
  testing::Xvfb x;
  testing::A11ySession a11y;
  auto client = platform::make_native_ui_automation();
  client->root();  // switches the desktop's accessibility on before the application starts
  testing::UiProbe app(UI_PROBE, {"--buttons", "150", "--title", "Botones"});

  size_t ours_count = 0;
  auto ours = [&] {
    ours_count = tools::ui_auto::detail::model::collect(*client, "Botones", kMaxDepth).size();
  };
  Bare bare;
  auto baseline = [&] { bare.run("Botones"); };
  ours();  // warm both paths once (the first reads of an application are slower)
  baseline();
  if (ours_count != kLimit || bare.recorded != kLimit) {
    std::fprintf(stderr, "collected %zu through the model, %zu bare (expected %zu)\n", ours_count,
                 bare.recorded, kLimit);
    return 1;
  }
  constexpr int kRounds = 9;
  double ours_ms = 0, bare_ms = 0;
  // Interleaved halves, so that a load change on the machine falls on both.
  for (int half = 0; half < 2; ++half) {
    ours_ms += median_ms(ours, kRounds);
    bare_ms += median_ms(baseline, kRounds);
  }
  std::printf("collection of %zu buttons through the element model: %.1f ms\n", kLimit,
              ours_ms / 2);
  std::printf("bare libatspi walk of the same properties:           %.1f ms\n", bare_ms / 2);
  std::printf("ratio model/bare: %.2f (goal <= 1.30)\n", ours_ms / bare_ms);
  return 0;
}
