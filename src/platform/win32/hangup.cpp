// Windows has no SIGHUP: a reload is asked for with bridge.reload (the container's entrypoint
// turns its SIGHUP into that call).
#include "platform/platform.h"

namespace vg::platform {

bool on_hangup(std::function<void()>) { return false; }

}  // namespace vg::platform
