#pragma once
// A message bus handle that releases itself.

#include <memory>
#include <type_traits>

#include "sysmsg/sysmsg.h"

struct BusHandleDeleter {
  void operator()(HSYSMSGCTRL handle) const {
    // Fails only for a null handle, which unique_ptr never passes here.
    (void)SYSMSGCtrlDelete(&handle);
  }
};
using BusHandle = std::unique_ptr<std::remove_pointer_t<HSYSMSGCTRL>, BusHandleDeleter>;

// A receiving (SYSMSG_MODE_RECV) or sending handle; empty when the bus could not
// be opened.
[[nodiscard]] inline BusHandle OpenBus(int mode) {
  HSYSMSGCTRL handle = nullptr;
  // The handle tells the outcome: it stays 0 on failure.
  (void)SYSMSGCtrlCreate(&handle, 0, mode);
  return BusHandle(handle);
}
