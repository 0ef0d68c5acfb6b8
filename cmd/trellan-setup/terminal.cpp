/*
 * Talks to the user over two C streams, prompts and progress going to one and answers read a line
 * at a time from the other. Output is flushed before each wait, so a prompt that ends without a
 * newline is still seen.
 */
#include "cmd/trellan-setup/terminal.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

namespace setup {
namespace {

namespace fs = std::filesystem;

// A string of blanks only comes out empty: the first erase gets npos and removes everything, then
// npos + 1 wraps to 0 in the second.
std::string trim(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(0, s.find_first_not_of(blanks));
  s.erase(s.find_last_not_of(blanks) + 1);
  return s;
}

}  // namespace

bool Terminal::readLine(std::string& line) {
  line.clear();
  for (int c; (c = std::fgetc(in_)) != EOF;) {
    if (c == '\n') return true;
    line += static_cast<char>(c);
  }
  // Text cut off by the end of input still counts as a line; only an end with nothing read gives
  // false.
  return !line.empty();
}

void Terminal::Message(const std::string& text, Icon icon) {
  fmt::print(out_, "\n== {} ==\n[{}] {}\nPress Enter to continue.\n", kTitle,
             icon == Icon::kError ? "Error" : "Information", text);
  std::fflush(out_);
  std::string ignored;
  readLine(ignored);
}

base::Result<std::string> Terminal::ChooseBundle() {
  fmt::print(out_,
             "\n== Select your downloaded Amblen Trellan bundle ==\n"
             "Provisioning bundles (*.b64;*.txt;*.json) or any file.\n");
  for (;;) {
    fmt::print(out_, "Path to the bundle file (empty to cancel): ");
    std::fflush(out_);
    std::string line;
    if (!readLine(line)) return base::Fail("The file picker could not open. Run setup again or ask your administrator.");
    std::string path = trim(line);
    if (path.empty()) return std::string();
    if (path.starts_with("~/")) {
      // substr(1) keeps the slash, so "~/b.txt" with HOME "/home/u" becomes "/home/u/b.txt".
      // Without HOME the path stays as typed.
      if (const char* home = std::getenv("HOME")) path = std::string(home) + path.substr(1);
    }
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (!ec && fs::is_regular_file(p, ec)) return p.lexically_normal().string();
    fmt::print(out_, "File not found: {}\n", path);
  }
}

base::Status Terminal::WithProgress(const std::function<base::Status()>& task) {
  std::promise<base::Status> done;
  auto result = done.get_future();
  std::thread worker([&] { done.set_value(task()); });
  const auto start = std::chrono::steady_clock::now();
  // No elapsed time equals -1, so the count is drawn from 0 s on. A task that ends within the
  // first 20 ms wait draws nothing, and then no closing newline is printed either.
  long shown = -1;
  while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    const long secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    if (secs == shown) continue;
    shown = secs;
    fmt::print(out_, "\r{}: Configuring securely. Please wait... This can take up to 90 seconds. ({} s)", kTitle, secs);
    std::fflush(out_);
  }
  worker.join();
  if (shown >= 0) fmt::print(out_, "\n");
  std::fflush(out_);
  return result.get();
}

}  // namespace setup
