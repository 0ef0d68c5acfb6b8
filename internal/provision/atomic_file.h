// Replacing a file so that readers see the old content or the new, never a
// mixture, and nobody else can slip in a file or link of their own.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace provision {

// A file written beside its target under a fresh name and moved over the
// target by Commit. Destroying it uncommitted removes the temporary.
class StagedFile {
 public:
  // Creates the temporary exclusively (never following a link) with mode,
  // writes data and flushes it to stable storage.
  static base::Result<StagedFile> Write(const std::string& target, std::string_view data, mode_t mode);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Renames the temporary over the target and flushes the folder entry.
  base::Status Commit();

  const std::string& target() const { return target_; }
  const std::string& temp_path() const { return temp_; }

 private:
  StagedFile(std::string target, std::string temp) : target_(std::move(target)), temp_(std::move(temp)) {}

  std::string target_;
  std::string temp_;  // empty once committed or moved from
};

// Creates dir and its missing parents with mode.
base::Status MakeDirs(const std::string& dir, mode_t mode);

}  // namespace provision
