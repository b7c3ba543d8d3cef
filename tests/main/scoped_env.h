// Sets environment variables of the test process for one scope and restores them afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vg::test {

class ScopedEnv {
  public:
    ScopedEnv() = default;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            platform::set_env(it->first, it->second ? std::optional<std::string_view>(*it->second)
                                                    : std::nullopt);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // nullopt removes the variable.
    ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
        saved_.emplace_back(name, platform::get_env(name));
        platform::set_env(name, value ? std::optional<std::string_view>(*value) : std::nullopt);
        return *this;
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vg::test
