// Test support for the profile services: a private platform root with the
// installation and machine state folders, a service program installed in
// the installation folder, and the real service manager daemon.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include "internal/errors/testing.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/scm/testing.h"
#include "internal/profile/installed_profile.h"

namespace tarnvex::vpn::testing {

// The whole content of a file ("" when it cannot be read).
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServiceFixture : public ::testing::Test {
 protected:
  // Installs `program` as `installed_name` and starts the daemon `daemon`.
  void SetUpServices(const std::string& program, const std::string& installed_name, const std::string& daemon) {
    namespace fs = std::filesystem;
    using errors::testing::Message;
    root_ = std::make_unique<platform::testing::TestRoot>();
    install_ = *windowsInstallationDirectory();
    machine_ = *WindowsProfileDirectory();
    fs::create_directories(install_);
    fs::create_directories(machine_);
    for (const std::string& d : {platform::ProgramFiles(), install_, platform::ProgramData(), machine_})
      fs::permissions(d, fs::perms(0755));
    exe_ = install_ + "/" + installed_name;
    fs::copy_file(program, exe_);
    fs::permissions(exe_, fs::perms(0755));
    daemon_ = std::make_unique<scm::testing::TestDaemon>(daemon, root_->Path());
    ASSERT_EQ(Message(daemon_->Started()), "ok");
    auto m = daemon_->Connect();
    ASSERT_TRUE(m) << Message(m);
    mgr_ = std::move(*m);
  }

  void TearDown() override {
    mgr_.reset();
    daemon_.reset();
    root_.reset();
  }

  std::unique_ptr<platform::testing::TestRoot> root_;
  std::string install_, machine_, exe_;
  std::unique_ptr<scm::testing::TestDaemon> daemon_;
  std::unique_ptr<scm::Manager> mgr_;
};

}  // namespace tarnvex::vpn::testing
