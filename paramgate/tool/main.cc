// paramgate: does with libparamgate what the parameter CGI does.
//   paramgate get GROUPS        prints the listing
//   paramgate set GROUPS [FILE] applies the XML document from FILE or stdin
// REMOTE_USER and REMOTE_ADDR are taken from the environment by the library.

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "paramgate.h"

namespace {

int Usage() {
  std::cerr << "usage: paramgate get GROUPS\n       paramgate set GROUPS [FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  const char* groups = argv[2];
  if (cmd != "get" && cmd != "set") return Usage();
  if (cmd == "get" && argc != 3) return Usage();
  if (cmd == "set" && argc > 4) return Usage();

  std::string doc;
  if (cmd == "set") {
    std::stringstream ss;
    if (argc == 4) {
      std::ifstream in(argv[3], std::ios::binary);
      if (!in) {
        std::cerr << "paramgate: cannot read " << argv[3] << "\n";
        return 1;
      }
      ss << in.rdbuf();
    } else {
      ss << std::cin.rdbuf();
    }
    doc = ss.str();
  }

  void* handle = nullptr;
  if (ParamGate_Create(&handle, groups) != PG_OK) {
    std::cerr << "paramgate: cannot create the agent\n";
    return 1;
  }
  int status = 0;
  try {
    if (cmd == "get") {
      std::string out;
      if (ParamGate_Get(handle, out) != PG_OK) {
        std::cerr << "paramgate: no known group in '" << groups << "'\n";
        status = 1;
      }
      std::fwrite(out.data(), 1, out.size(), stdout);
    } else {
      const int r = ParamGate_Set(handle, doc.c_str());
      if (r == PG_NOT_HANDLED) {
        std::cerr << "paramgate: no known group in '" << groups << "'\n";
        status = 1;
      } else if (r != PG_OK) {
        std::cerr << "paramgate: some values could not be applied\n";
        status = 1;
      }
    }
  } catch (const std::exception& e) {
    // A malformed document: the parser's message, nothing changed.
    std::cerr << "paramgate: " << e.what() << "\n";
    status = 1;
  }
  std::fflush(stdout);
  ParamGate_Delete(&handle);
  return status;
}
