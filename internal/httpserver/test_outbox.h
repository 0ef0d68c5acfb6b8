// A fresh SQLite outbox in a temporary folder, for the server's tests.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "internal/outbox/sqlite_outbox.h"

namespace httpserver {

// Owns both the folder and the open outbox. If opening fails, the test is marked as failed but
// goes on, and get() then returns null.
class TempOutbox {
 public:
  TempOutbox() {
    // The process id keeps parallel test runs apart, and the counter keeps apart the instances
    // within one run.
    dir_ = std::filesystem::temp_directory_path() /
           ("httpserver_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    config::OfflineBufferConfig c;
    c.Enabled = true;
    c.Path = (dir_ / "outbox.sqlite3").string();
    c.MaxMessages = 100;
    c.DefaultTTLSec = 3600;
    c.RetryBaseMS = 1000;
    c.RetryMaxMS = 60000;
    c.MaxAttempts = 5;
    c.FlushBatchSize = 10;
    c.CleanupIntervalSec = 600;
    c.CleanupMaxEntries = 100;
    c.CleanupMaxAgeSec = 3600;
    auto ob = outbox::NewSQLiteOutbox(c, base::Logger());
    EXPECT_TRUE(ob.has_value());
    if (ob) outbox_ = std::move(*ob);
  }
  ~TempOutbox() {
    // Closed before the folder is removed, so that the database files are no longer in use. A
    // proxy that shares the outbox should be gone by then.
    if (outbox_) (void)outbox_->Close();
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<outbox::Outbox> get() const { return outbox_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::shared_ptr<outbox::Outbox> outbox_;
};

}  // namespace httpserver
