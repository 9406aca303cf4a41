// SendInput for type_unicode: one call per batch, the full INPUT record size as cbSize, and
// the count of records it accepted handed back.
#include <windows.h>

#include <chrono>
#include <thread>

#include "tavro_agent/tools/_util.h"

namespace tavro_agent::tools::util {
namespace {

class SendInputSender : public KeySender {
 public:
  size_t send(const std::vector<KeyboardInput>& batch) override {
    std::vector<INPUT> inputs(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      inputs[i] = INPUT{};
      inputs[i].type = INPUT_KEYBOARD;
      inputs[i].ki.wVk = batch[i].vk;
      inputs[i].ki.wScan = batch[i].scan;
      inputs[i].ki.dwFlags = batch[i].flags;
      inputs[i].ki.time = 0;
      inputs[i].ki.dwExtraInfo = 0;
    }
    // SendInput says how many records it inserted; fewer means the rest were blocked.
    return ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  }
  void sleep(double seconds) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

KeySender* system_key_sender() {
  static SendInputSender sender;
  return &sender;
}

}  // namespace tavro_agent::tools::util
