#pragma once

// SIGINT and SIGTERM end the command without leaving part of a file: one
// thread waits for them, removes the temporary files of the frame being
// written, prints where the command stopped and ends the process by the same
// signal (a shell shows 130 or 143).

#include <string>

namespace vespira_render {

// Call first in main, before any other thread starts: the signals are
// blocked in every thread but the one that waits for them. Also makes a
// file size limit fail the write (EFBIG) rather than kill the command.
void catchInterruptions();

// Where the command is, for the line printed if it is interrupted:
// "vespira-render: interrupted by SIGINT " + where + ("; " + done).
// `done` may be empty.
void stoppingPoint(const std::string& where, const std::string& done);

}  // namespace vespira_render
