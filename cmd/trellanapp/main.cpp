#include <string>
#include <vector>

#include "cmd/trellanapp/app.h"

int main(int argc, char** argv) {
  return trellanapp::Main(std::vector<std::string>(argv + 1, argv + argc));
}
