// The one executable: launcher, backend-only or worker mode, chosen by the command line.
#include <string_view>

#include "backend/main.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--backend-only") return quelzo::backend::main();
  return quelzo::backend::main();
}
