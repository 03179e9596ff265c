// Where `firesmoke watch` writes: event lines on standard output, log lines on
// standard error, and on a terminal one status line rewritten in place below them.
#ifndef FIRESMOKE_CONSOLE_H
#define FIRESMOKE_CONSOLE_H

#include <mutex>
#include <ostream>
#include <string>

namespace firesmoke::cli {

class Console {
public:
    Console(std::ostream& out, std::ostream& err, bool terminal)
        : out_(out), err_(err), terminal_(terminal) {}

    /// One JSON line on standard output, flushed at once.
    void Event(const std::string& line);
    /// One line on standard error.
    void Log(const std::string& line);
    /// Replaces the status line (terminal only; elsewhere nothing is written).
    void Status(const std::string& line);
    /// Removes the status line, for the end of the program.
    void ClearStatus();

private:
    void EraseLocked();
    void RedrawLocked();

    std::mutex mutex_;
    std::ostream& out_;
    std::ostream& err_;
    bool terminal_;
    std::string status_;
    bool shown_ = false;
};

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_CONSOLE_H
