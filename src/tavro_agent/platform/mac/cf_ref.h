#pragma once
// Owns one CoreFoundation object (CGEventRef, CGImageRef, CGContextRef...) and releases it when
// it goes, for the macOS units.

#include <CoreFoundation/CoreFoundation.h>

namespace tavro_agent::platform::mac {

template <typename T>
struct CFRef {
  T ref = nullptr;
  explicit CFRef(T r) : ref(r) {}
  ~CFRef() {
    if (ref) CFRelease(ref);
  }
  CFRef(const CFRef&) = delete;
  CFRef& operator=(const CFRef&) = delete;
};

}  // namespace tavro_agent::platform::mac
