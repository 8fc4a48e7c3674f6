#pragma once

// One Set at a time across processes.
//
// The web server starts one CGI per request, each with its own agent; every
// agent copies a configuration file, changes its copy and writes the whole
// copy back or hands it to the system manager, so two Sets side by side
// would undo each other. A Set therefore takes its turn (an flock on
// "/tmp/paramgate.lock", dropped by the kernel however the process ends)
// before it copies any file, and keeps it until its last write and hand-off.
//
// A hand-off is installed by the system manager after the Set that made it
// has ended. The lock file lists the hand-offs of the last Set that are not
// yet known to be installed; the next Set waits (bounded) until each target
// file has changed to what was handed off, so that it copies the new file.

#include <cstdint>
#include <string>

// Lock file, camera path.
extern const char SET_TURN_FILE[];
// How long a Set waits for its turn before it gives up, changing nothing.
extern const int SET_TURN_WAIT_MS;
// How long a Set waits, holding its turn, for the last Set's hand-offs to be
// installed before it copies the files as they are.
extern const int HANDOFF_INSTALL_WAIT_MS;

// Content hash used to recognise files (FNV-1a, 64 bits).
uint64_t ContentHash(const std::string& data);

// Takes this process's turn, then waits for the pending hand-offs and
// forgets them. Agents of one process share the turn (counted). False when the turn could not be
// had within SET_TURN_WAIT_MS (or the lock file cannot be opened).
[[nodiscard]] bool TakeSetTurn();
// Whether this process holds the turn.
bool HoldsSetTurn();
// Records a hand-off made while holding the turn: `file` (real path) is to
// become `handedOff`; `before` is the hash of the file when it was copied.
void NoteHandOff(const std::string& file, uint64_t before, const std::string& handedOff);
// Drops one agent's share of the turn; the last one ends it.
void ReleaseSetTurn();
