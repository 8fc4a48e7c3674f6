// diskwarden: the camera's storage agent daemon.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ExtStorageDevMgr.h"
#include "bus_handle.h"
#include "camera_root.h"
#include "unique_fd.h"

namespace {

int g_nDaemon = 0;
int g_nKeepStdio = 0;
char* g_pszPidFile = nullptr;
std::atomic<int> g_nRun{2};
static_assert(std::atomic<int>::is_always_lock_free, "run flag is written from a signal handler");

// Signals that arrived, worked off by the main thread after its wait.
std::atomic<int> g_nGotInt{0};
std::atomic<int> g_nGotHup{0};
std::atomic<int> g_nGotTerm{0};

const char kUsage[] =
    "Usage:\n"
    "    diskwarden [-D] [-h] [-p pidfile]\n"
    "Options:\n"
    "    -D                 Run as Daemon\n"
    "    -p pid_file        Write PID to this file\n"
    "    -h                 This help\n";

void DaemonLog(int /*level*/, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (g_nDaemon == 0) {
    std::vfprintf(stderr, fmt, ap);
  } else {
    char buf[1024];
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    syslog(LOG_INFO, "%s", buf);
  }
  va_end(ap);
}

bool WritePidFile(const char* path) {
  const std::string mapped = CameraPath(path);
  FILE* f = std::fopen(mapped.c_str(), "w");
  if (f == nullptr) {
    std::fprintf(stderr, "Can't open %s\n", mapped.c_str());
    return false;
  }
  std::fprintf(f, "%d\n", static_cast<int>(getpid()));
  return std::fclose(f) == 0;
}

void OnSignal(int sig) {
  switch (sig) {
    case SIGINT:
      g_nGotInt = 1;
      g_nRun = 0;
      break;
    case SIGHUP:
      g_nGotHup = 1;
      g_nRun = 1;
      break;
    default:
      g_nGotTerm = 1;
      break;
  }
}

void SendReloadRequests() {
  const BusHandle handle = OpenBus(SYSMSG_MODE_SEND);
  if (!handle) return;
  for (const char* dev : {"sd", "rmdsk"}) {
    SysMsgRecord record;
    std::memset(&record, 0, sizeof(record));
    record.type = 2;
    std::strncpy(record.prog, "diskwarden", sizeof(record.prog) - 1);
    std::strncpy(record.msg, dev, sizeof(record.msg) - 1);
    // A receiver that could not take it misses this reload only; a later
    // SIGHUP asks again.
    (void)SYSMSGCtrlSend(handle.get(), &record);
  }
}

// Runs on the main thread each time its wait returns.
void HandleSignals() {
  if (g_nGotTerm.exchange(0) != 0) {
    std::printf("Got the SIGINT(%d)\n", 2);
    std::fflush(stdout);
  }
  if (g_nGotHup.exchange(0) != 0) {
    std::printf("Got the SIGINT(%d)\n", 2);
    std::fflush(stdout);
    std::fprintf(stderr, "[diskwarden] rscReloadConfigFile...\n");
    SendReloadRequests();
  }
  if (g_nGotInt.exchange(0) != 0) {
    std::printf("Got the SIGINT(%d)\n", 2);
    std::fflush(stdout);
  }
}

void Daemonize() {
  if (getppid() == 1) return;
  pid_t pid = fork();
  if (pid < 0) std::exit(1);
  if (pid > 0) {
    std::free(g_pszPidFile);
    std::exit(0);
  }
  umask(0);
  if (setsid() < 0) std::exit(1);
  if (chdir("/") != 0) std::exit(1);
  if (g_nKeepStdio == 0) {
    // The real null device, never one under CAMERA_ROOT: it is not a camera
    // file. Each stream is replaced in place, so that descriptors 0-2 stay
    // taken and no socket opened later lands on one of them; should the
    // device be missing, the streams are kept as they are.
    UniqueFd in(open("/dev/null", O_RDONLY));
    UniqueFd out(open("/dev/null", O_WRONLY));
    if (in && out) {
      std::fflush(stdout);
      std::fflush(stderr);
      dup2(in.get(), 0);
      dup2(out.get(), 1);
      dup2(out.get(), 2);
    }
    // One that landed on 0-2 is a standard stream now: it stays open.
    if (in && in.get() <= 2) (void)in.release();
    if (out && out.get() <= 2) (void)out.release();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::fprintf(stderr, "start\n");
  int opt;
  while ((opt = getopt(argc, argv, "Ddp:h")) != -1) {
    switch (opt) {
      case 'D':
        g_nDaemon = 1;
        syslog(LOG_INFO, "[cardmind](%d) Start cardmind process with Pid : %d\n", 191, static_cast<int>(getpid()));
        break;
      case 'd':
        g_nKeepStdio = 1;
        break;
      case 'p':
        std::free(g_pszPidFile);
        g_pszPidFile = strdup(optarg);
        if (g_pszPidFile == nullptr) {
          std::fputs(kUsage, stderr);
          return 1;
        }
        if (!WritePidFile(g_pszPidFile)) {
          std::fprintf(stderr, "Generate pid file fail !!\n");
          std::free(g_pszPidFile);
          return 1;
        }
        break;
      default:
        std::fputs(kUsage, stderr);
        std::free(g_pszPidFile);
        return 0;
    }
  }

  if (g_nDaemon != 0) Daemonize();

  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a signal ends the main thread's wait
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Blocked except inside the uevent wait; the recycling thread inherits the block.
  BlockAgentSignals();

  {
    CExtStorageDevMgr mgr(DaemonLog);
    if (mgr.Init() == 0) {
      mgr.Run(g_nRun, HandleSignals);
      mgr.Deinit();
    }
  }

  std::free(g_pszPidFile);
  g_pszPidFile = nullptr;
  if (g_nDaemon != 0) syslog(LOG_INFO, "[cardmind](%d) Stop cardmind process !!\n", 253);
  return 0;
}
