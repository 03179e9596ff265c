/*
 * Keeps a status line below the printed lines: Event and Log erase it, print and draw it again,
 * all under mutex_, so that writers on several threads do not mix.
 */
#include "console.h"

namespace firesmoke::cli {

// Goes back to column one and clears to the line's end. The caller holds mutex_.
void Console::EraseLocked() {
    if (shown_) {
        err_ << "\r\033[K" << std::flush;
        shown_ = false;
    }
}

void Console::RedrawLocked() {
    if (terminal_ && !status_.empty()) {
        err_ << status_ << std::flush;
        shown_ = true;
    }
}

void Console::Event(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    EraseLocked();
    out_ << line << std::endl;
    RedrawLocked();
}

void Console::Log(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    EraseLocked();
    err_ << line << '\n' << std::flush;
    RedrawLocked();
}

void Console::Status(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!terminal_) {
        return;
    }
    EraseLocked();
    status_ = line;
    RedrawLocked();
}

void Console::ClearStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    EraseLocked();
    status_.clear();
}

}  // namespace firesmoke::cli
