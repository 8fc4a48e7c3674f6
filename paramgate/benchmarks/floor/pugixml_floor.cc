// The floor for whole-process runs of `paramgate`: a process that only reads
// and parses the given files with pugixml. Exit status 1 if one fails.
#include <pugixml.hpp>

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    pugi::xml_document doc;
    if (!doc.load_file(argv[i])) status = 1;
  }
  return status;
}
