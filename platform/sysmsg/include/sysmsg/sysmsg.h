#pragma once
// System message bus: small records broadcast between camera processes.
//
// Every receiving handle (mode 0) owns a Unix datagram socket in the bus folder
// "/tmp/sysmsg" (under $CAMERA_ROOT when set). A send goes to every receiving
// socket found there, the sender's own included; sockets left behind by dead
// processes are removed when a send finds nobody reading them.
//
// Handles are not shared between threads; each call is safe on its own handle.

#include <cstdint>
#include <string>

// Record exchanged on the bus: 148 bytes, fields back to back.
struct SysMsgRecord {
  int32_t type;    // record type
  char prog[16];   // sender program name, NUL-terminated
  char msg[128];   // message text, NUL-terminated
};
static_assert(sizeof(SysMsgRecord) == 148, "bus record layout is fixed");

typedef struct SysMsgCtrl* HSYSMSGCTRL;

enum { SYSMSG_MODE_RECV = 0, SYSMSG_MODE_SEND = 1 };

// Creates a handle in *phandle (left 0 on failure). Returns 0 on success, -1 otherwise.
[[nodiscard]] int SYSMSGCtrlCreate(HSYSMSGCTRL* phandle, int flags, int mode);
// Waits up to timeout_ms for one record. Returns 0 with the record stored, -1 when
// none arrived in time, on error, or on a sending handle. Never waits longer.
[[nodiscard]] int SYSMSGCtrlRecv(HSYSMSGCTRL handle, SysMsgRecord* record, int timeout_ms);
// Delivers the record to every receiving handle. Returns 0 when every receiver
// took it, -1 when one could not be reached or the handle is invalid.
[[nodiscard]] int SYSMSGCtrlSend(HSYSMSGCTRL handle, const SysMsgRecord* record);
// Releases the handle and sets *phandle to 0. Returns 0, or -1 when there was
// no handle to release.
[[nodiscard]] int SYSMSGCtrlDelete(HSYSMSGCTRL* phandle);

// Folder that holds the receiving sockets (for tools and tests).
[[nodiscard]] std::string SYSMSGBusDir();
