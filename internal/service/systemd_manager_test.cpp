#include "internal/service/systemd_manager.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(SystemdUnit, ExecStartQuotingAndMarker) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/usr/bin/controller", "ExecStart=/usr/bin/controller\n"},
      {"/opt/amblen trellan/controller", "ExecStart=\"/opt/amblen trellan/controller\"\n"},
      {"/opt/a\tb/controller", "ExecStart=\"/opt/a\tb/controller\"\n"},
      {"/opt/100%/controller", "ExecStart=/opt/100%%/controller\n"},  // not a specifier
  };
  for (const auto& c : cases) {
    const std::string unit = SystemdUnitText({kDisplayName, kDescription, QuoteBinaryPath(c.path), true});
    EXPECT_NE(unit.find(c.exec), std::string::npos) << unit;
    EXPECT_NE(unit.find("Description=Ovrane Amblen Trellan\n"), std::string::npos);
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("Environment=TRELLAN_SERVICE_MANAGER=systemd\n"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  }
}

TEST(SystemdUnit, RecoveryRestartsOnCrashOnly) {
  const std::string text = SystemdRecoveryText(DefaultRecovery());
  EXPECT_NE(text.find("Restart=on-abnormal\n"), std::string::npos) << text;
  EXPECT_NE(text.find("RestartSec=5\n"), std::string::npos);
  EXPECT_NE(text.find("StartLimitIntervalSec=0\n"), std::string::npos);
  EXPECT_EQ(SystemdRecoveryText({}), "[Service]\nRestart=no\n");
}

}  // namespace
}  // namespace service
