#include "setturn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "camera_root.h"
#include "dbgtrace.h"
#include "fileutil.h"
#include "unique_fd.h"

const char SET_TURN_FILE[] = "/tmp/paramgate.lock";
const int SET_TURN_WAIT_MS = 5000;
const int HANDOFF_INSTALL_WAIT_MS = 1000;

namespace {

const char kSourceFile[] = "setturn";

using Clock = std::chrono::steady_clock;

struct HandOff {
  std::string file;
  uint64_t before;
  uint64_t handedOff;
};

// The turn of this process (one agent thread per process), and how many
// agents of the process share it.
UniqueFd g_turn;
int g_nTurnRefs = 0;
std::vector<HandOff> g_handOffs;

// The lock file's text: one line "H BEFORE HANDEDOFF PATH" per hand-off,
// hashes in hex. A line cut short by a killed writer has no newline and is
// not taken.
std::vector<HandOff> ParseHandOffs(const std::string& text) {
  std::vector<HandOff> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) break;
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    unsigned long long before = 0, handed = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "H %16llx %16llx %n", &before, &handed, &used) != 2 || used <= 0) continue;
    const std::string file = line.substr(size_t(used));
    if (file.empty() || file[0] != '/') continue;
    out.push_back(HandOff{file, before, handed});
  }
  return out;
}

std::string FormatHandOffs(const std::vector<HandOff>& list) {
  std::string text;
  for (const HandOff& h : list) {
    char head[64];
    std::snprintf(head, sizeof head, "H %016" PRIx64 " %016" PRIx64 " ", h.before, h.handedOff);
    text += head + h.file + "\n";
  }
  return text;
}

bool ReadFd(int fd, std::string& out) {
  out.clear();
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, size_t(n));
    at += n;
    // The list is a handful of lines; anything larger is not ours.
    if (out.size() > 65536) return false;
  }
}

bool WriteFdAt0(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t w = ::pwrite(fd, text.data() + off, text.size() - off, off_t(off));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    off += size_t(w);
  }
  // Cut after writing: a writer killed on the way leaves whole old lines or
  // whole new ones, never an empty list by mistake.
  return ::ftruncate(fd, off_t(text.size())) == 0;
}

// Waits until every file handed off by the last Set holds what was handed
// off, or has changed to something that was never its content on the way
// (a system manager that rewrites what it installs). Bounded.
void WaitForHandOffs(const std::vector<HandOff>& list) {
  struct Target {
    bool seen = false;
    uint64_t final = 0;
    std::set<uint64_t> earlier;  // contents the file passes through before it
  };
  std::map<std::string, Target> targets;
  for (const HandOff& h : list) {
    Target& t = targets[h.file];
    // Two objects of one Set may hand off the same file: the last one wins.
    if (t.seen) t.earlier.insert(t.final);
    t.earlier.insert(h.before);
    t.final = h.handedOff;
    t.seen = true;
  }
  for (auto& entry : targets) entry.second.earlier.erase(entry.second.final);

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(HANDOFF_INSTALL_WAIT_MS);
  unsigned sleepUs = 500;
  while (!targets.empty()) {
    for (auto it = targets.begin(); it != targets.end();) {
      std::string data;
      // A file that cannot be read cannot be copied either: nothing to wait for.
      // Done once it holds anything but an earlier content (the handed-off
      // one is not among those).
      const bool installed = !ReadWholeFile(it->first, data) || it->second.earlier.count(ContentHash(data)) == 0;
      it = installed ? targets.erase(it) : std::next(it);
    }
    if (targets.empty()) return;
    if (Clock::now() >= deadline) {
      DbgTRACE("%s(%d), a hand-off of %s was not installed in time\n", kSourceFile, __LINE__,
               targets.begin()->first.c_str());
      return;
    }
    ::usleep(sleepUs);
    if (sleepUs < 8000) sleepUs *= 2;
  }
}

}  // namespace

uint64_t ContentHash(const std::string& data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool HoldsSetTurn() { return bool(g_turn); }

bool TakeSetTurn() {
  if (g_turn) {
    ++g_nTurnRefs;
    return true;
  }
  UniqueFd fd(::open(CameraPath(SET_TURN_FILE).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st;
  // Someone else's file is not trusted with the list of hand-offs.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    DbgTRACE("%s(%d), no lock file for the Set\n", kSourceFile, __LINE__);
    return false;
  }
  // Polled, so that no signal or timer of the host is needed; a holder that
  // dies drops the lock with its last descriptor.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(SET_TURN_WAIT_MS);
  unsigned sleepUs = 200;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      DbgTRACE("%s(%d), cannot lock for the Set\n", kSourceFile, __LINE__);
      return false;
    }
    if (Clock::now() >= deadline) {
      DbgTRACE("%s(%d), another Set held its turn too long\n", kSourceFile, __LINE__);
      return false;
    }
    ::usleep(sleepUs);
    if (sleepUs < 5000) sleepUs *= 2;
  }
  std::string text;
  if (ReadFd(fd.get(), text) && !text.empty()) WaitForHandOffs(ParseHandOffs(text));
  // Installed or given up on: the list now starts with this Set's hand-offs.
  if (!text.empty()) (void)WriteFdAt0(fd.get(), std::string());
  g_handOffs.clear();
  g_turn = std::move(fd);
  g_nTurnRefs = 1;
  return true;
}

void NoteHandOff(const std::string& file, uint64_t before, const std::string& handedOff) {
  if (!g_turn) return;
  g_handOffs.push_back(HandOff{file, before, ContentHash(handedOff)});
  // Written at once: a CGI killed after its hand-off still leaves the list.
  if (!WriteFdAt0(g_turn.get(), FormatHandOffs(g_handOffs)))
    DbgTRACE("%s(%d), cannot note a hand-off of %s\n", kSourceFile, __LINE__, file.c_str());
}

void ReleaseSetTurn() {
  if (g_nTurnRefs > 0 && --g_nTurnRefs > 0) return;
  g_handOffs.clear();
  g_turn.reset();
}
