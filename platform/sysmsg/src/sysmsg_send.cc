// sysmsg-send TYPE PROG MSG: puts one record on the system message bus.
#include "sysmsg/sysmsg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "Usage: sysmsg-send TYPE PROG MSG\n");
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  long type = std::strtol(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0' || type < INT32_MIN || type > INT32_MAX) {
    std::fprintf(stderr, "sysmsg-send: TYPE must be a number: %s\n", argv[1]);
    return 2;
  }
  SysMsgRecord record;
  std::memset(&record, 0, sizeof(record));
  record.type = static_cast<int32_t>(type);
  // Longer texts are cut so that the terminating NUL always fits.
  std::strncpy(record.prog, argv[2], sizeof(record.prog) - 1);
  std::strncpy(record.msg, argv[3], sizeof(record.msg) - 1);

  HSYSMSGCTRL handle = nullptr;
  if (SYSMSGCtrlCreate(&handle, 0, SYSMSG_MODE_SEND) != 0) {
    std::fprintf(stderr, "sysmsg-send: cannot open the bus\n");
    return 1;
  }
  const int rc = SYSMSGCtrlSend(handle, &record);
  (void)SYSMSGCtrlDelete(&handle);  // a handle just created: it cannot fail
  if (rc != 0) {
    std::fprintf(stderr, "sysmsg-send: not every receiver took the record\n");
    return 1;
  }
  return 0;
}
