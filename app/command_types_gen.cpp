// Writes the front end's command names and argument types (app/command_types.h) to the file named
// on the command line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/command_types.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: command_types_gen <output.ts>\n";
    return 2;
  }
  const std::filesystem::path out(argv[1]);
  const std::filesystem::path partial(out.string() + ".partial");
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file << app::front_end_command_types();
    file.close();
    if (!file) {
      std::cerr << "command_types_gen: cannot write " << partial << "\n";
      std::filesystem::remove(partial);
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, out, ec);
  if (ec) {
    std::cerr << "command_types_gen: cannot replace " << out << ": " << ec.message() << "\n";
    std::filesystem::remove(partial);
    return 1;
  }
  return 0;
}
