// The setup program's front end in a terminal: message boxes as text blocks
// confirmed with Enter, the file picker as a prompt for a path, and the
// progress window as one line that keeps updating.
//
// Thread rules: used from the program's main thread only; WithProgress runs
// its task on one other thread.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "base/error.h"

namespace setup {

inline constexpr const char* kTitle = "Amblen Trellan Setup";

enum class Icon { kError = 16, kInformation = 64 };

class Terminal {
 public:
  Terminal(std::FILE* in, std::FILE* out) : in_(in), out_(out) {}

  // Shows the box and waits for Enter (not when the input has ended).
  void Message(const std::string& text, Icon icon);
  // A path to an existing file, lexically cleaned; "" when the user cancels
  // with an empty answer; an error when no answer can be read.
  base::Result<std::string> ChooseBundle();
  // Runs task on another thread while the progress line updates.
  base::Status WithProgress(const std::function<base::Status()>& task);

 private:
  bool readLine(std::string& line);

  std::FILE* in_;
  std::FILE* out_;
};

}  // namespace setup
