#pragma once

// File helpers for working copies, hand-off files and in-place replacement.

#include <string>

#include "unique_fd.h"

// Creates a new file named by printf format `fmt` (one %d, filled with
// rand() % 10000 + 1) under the camera root: exclusively, owner-only, never
// through an existing file or link, and locked (flock) so that
// SweepStaleFiles leaves it alone while the descriptor is open. A taken
// name, or one whose hand-off file (name + ".tmp") is still there, draws
// another number; when drawing finds none, every number is tried in turn.
// Returns the open descriptor (none when all 10000 are taken) and the path
// in `path`.
[[nodiscard]] UniqueFd CreateExclusiveFile(const char* fmt, std::string& path);

// Files in the camera's /tmp that a process of this library left behind
// when it died (working copies "param.cgi.N", hand-off files, the HTTP port
// file, copies of the shared video configuration, and the store's temp
// files beside them): removed when they are older than `maxAgeSeconds`,
// belong to this user and no living process holds their lock. Returns how
// many were removed.
int SweepStaleFiles(long maxAgeSeconds);
// Age past which SweepStaleFiles removes an unlocked file.
extern const long STALE_FILE_AGE;

// Opens `path` as a new file, exclusively and owner-only; none if it exists.
[[nodiscard]] UniqueFd CreateNewFile(const std::string& path);

// Reads a whole file; false when it cannot be read.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::string& out);
// Writes all bytes to the descriptor from offset 0, truncating what was there.
[[nodiscard]] bool RewriteFd(int fd, const std::string& data);

// Copies `src` to `dst`, which must not exist yet (exclusive, owner-only).
[[nodiscard]] bool CopyToNewFile(const std::string& src, const std::string& dst);
// The same, returning the new file's descriptor, locked (flock) until the
// caller closes it; none on failure (then `dst` is not left behind).
[[nodiscard]] UniqueFd CopyToNewLockedFile(const std::string& src, const std::string& dst);

// Replaces `dst` with the content of `src` atomically: a new file in the
// same folder, flushed, then renamed over `dst` (keeping dst's mode), so a
// power cut leaves the old or the new file, never a torn one. The new file
// stays owner-only until just before the rename: a process killed on the
// way leaves no copy of a secret that others can read.
[[nodiscard]] bool AtomicReplace(const std::string& src, const std::string& dst);

// Writes `data` as the new content of `dst` atomically, in the same way
// (new file mode 0644 when `dst` does not exist yet).
[[nodiscard]] bool AtomicWriteFile(const std::string& dst, const std::string& data);
