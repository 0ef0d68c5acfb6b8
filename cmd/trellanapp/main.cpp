#include <signal.h>

#include <string>
#include <vector>

#include "cmd/trellanapp/app.h"

int main(int argc, char** argv) {
  // A write past the file-size limit must fail with EFBIG (and be answered
  // as a failed call), not end the service.
  ::signal(SIGXFSZ, SIG_IGN);
  return trellanapp::Main(std::vector<std::string>(argv + 1, argv + argc));
}
