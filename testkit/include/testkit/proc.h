#pragma once

// What /proc says about a running process.

#include <sys/types.h>

#include <string>

namespace testkit {

// A number field of /proc/PID/status ("VmRSS", "VmSize", "Threads"); -1
// when it cannot be read.
long StatusField(pid_t pid, const std::string& name);

// CPU seconds (user + system) the process has used so far; -1 when unknown.
double CpuSeconds(pid_t pid);

}  // namespace testkit
