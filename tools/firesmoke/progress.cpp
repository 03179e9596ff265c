/*
 * Builds throttled progress lines and estimates the time left from the average pace since
 * construction. Update stores the line in lastText_ and prints it or hands it to Redraw, which
 * shares width_ and shown_ with Clear so that the rest of a longer line is blanked. Nothing here
 * is synchronised, so calls from several threads need a lock outside.
 */
#include "progress.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace firesmoke::cli {

std::string FormatDuration(double seconds) {
    // Rounding comes before the choice of unit, so 59.6 becomes 60 and prints as "1 min 00 s", not
    // "60 s".
    const long total = std::lround(std::max(0.0, seconds));
    std::ostringstream text;
    if (total < 60) {
        text << total << " s";
    } else if (total < 3600) {
        text << total / 60 << " min " << std::setw(2) << std::setfill('0') << total % 60 << " s";
    } else {
        text << total / 3600 << " h " << std::setw(2) << std::setfill('0') << (total % 3600) / 60 << " min";
    }
    return text.str();
}

bool StderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

Progress::Progress(std::ostream& out, bool terminal, double intervalS, double logIntervalS)
    : out_(out),
      terminal_(terminal),
      interval_(terminal ? intervalS : logIntervalS),
      start_(Clock::now()),
      last_(start_) {}

double Progress::Elapsed() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

void Progress::Update(const std::string& what, long done, long total) {
    const auto now = Clock::now();
    // last_ starts at construction, so a first call within the interval prints nothing.
    if (std::chrono::duration<double>(now - last_).count() < interval_) {
        return;
    }
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::ostringstream line;
    line << what << ' ' << done;
    if (total > 0) {
        line << '/' << total << " (" << std::fixed << std::setprecision(0)
             << 100.0 * static_cast<double>(done) / static_cast<double>(total) << "%)";
        if (done > 0 && done <= total) {
            // With 30 of 120 done in 10 s this gives 10 / 30 * 90 = 30 s.
            const double left = elapsed / static_cast<double>(done) * static_cast<double>(total - done);
            line << ", " << FormatDuration(left) << " left";
        }
    } else {
        line << ", " << FormatDuration(elapsed) << " so far";
    }
    lastText_ = line.str();
    if (terminal_) {
        Redraw();
    } else {
        out_ << lastText_ << '\n' << std::flush;
    }
}

void Progress::Redraw() {
    if (!terminal_ || lastText_.empty()) {
        return;
    }
    std::string text = lastText_;
    // A 20-character line after one of 25 gets 5 spaces over the old tail; width_ then becomes 20.
    if (text.size() < width_) {
        text.append(width_ - text.size(), ' ');
    }
    width_ = lastText_.size();
    out_ << '\r' << text << std::flush;
    shown_ = true;
}

void Progress::Clear() {
    if (terminal_ && shown_) {
        out_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
        shown_ = false;
        width_ = 0;
    }
}

}  // namespace firesmoke::cli
