// Helpers shared by the transfer engine's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "kernel/kernel.h"
#include "log/capture_writer.h"
#include "log/log.h"

namespace vexo::transfer::testing {

// Captures the process logger's lines at every level while it lives.
class LogCapture {
 public:
  LogCapture() : out_(std::make_shared<log::CaptureWriter>()) {
    log::SetOutput(out_);
    log::SetLevel(log::Level::kTrace);
  }
  ~LogCapture() { log::StandardLogger().Reset(); }

  std::vector<std::string> Lines() const { return out_->Lines(); }
  // Lines that contain every one of the parts.
  int Count(std::initializer_list<std::string_view> parts) const {
    int n = 0;
    for (const auto& line : Lines()) {
      bool all = true;
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  bool Contains(std::string_view part) const {
    for (const auto& line : Lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<log::CaptureWriter> out_;
};

// The lifecycle of a fake engine service: Run and Stop only move its state.
template <typename Service>
class FakeService : public Service {
 public:
  Error Run(const Context&, kernel::Kernel*) override {
    state = kernel::State::kRunning;
    return {};
  }
  kernel::State State() const override { return state; }
  void Stop(const Context&) override { state = kernel::State::kStopped; }

  std::atomic<kernel::State> state{kernel::State::kInitialised};
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexo-transfer-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string Join(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vexo::transfer::testing
