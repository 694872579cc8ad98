// A mounter for tests: records the devices it was asked for and answers as told.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/drive_mount.h"

namespace vantrel::platform {

class FakeDriveMounter final : public DriveMounter {
  public:
    explicit FakeDriveMounter(Result<std::string> answer) : answer_(std::move(answer)) {}

    Result<std::string> mount(const std::string& block_device) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(block_device);
        return answer_;
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    mutable std::mutex mutex_;
    Result<std::string> answer_;
    std::vector<std::string> asked_;
};

}  // namespace vantrel::platform
