#pragma once

// File helpers for working copies, hand-off files and in-place replacement.

#include <string>

// Creates a new file named by printf format `fmt` (one %d, filled with
// rand() % 10000 + 1) under the camera root: exclusively, owner-only, never
// through an existing file or link. A taken name draws another number.
// Returns the open descriptor (or -1) and the path in `path`.
int CreateExclusiveFile(const char* fmt, std::string& path);

// Opens `path` as a new file, exclusively and owner-only; -1 if it exists.
int CreateNewFile(const std::string& path);

// Reads a whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& out);
// Writes all bytes to the descriptor from offset 0, truncating what was there.
bool RewriteFd(int fd, const std::string& data);

// Copies `src` to `dst`, which must not exist yet (exclusive, owner-only).
bool CopyToNewFile(const std::string& src, const std::string& dst);

// Replaces `dst` with the content of `src` atomically: a new file in the
// same folder, flushed, then renamed over `dst` (keeping dst's mode), so a
// power cut leaves the old or the new file, never a torn one.
bool AtomicReplace(const std::string& src, const std::string& dst);

// Writes `data` as the new content of `dst` atomically, in the same way
// (new file mode 0644 when `dst` does not exist yet).
bool AtomicWriteFile(const std::string& dst, const std::string& data);
