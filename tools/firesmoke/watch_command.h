// `firesmoke watch`: watches the cameras of a configuration file and raises alarms.
#ifndef FIRESMOKE_WATCH_COMMAND_H
#define FIRESMOKE_WATCH_COMMAND_H

#include <ostream>
#include <string>

namespace firesmoke::cli {

struct WatchOptions {
    std::string configPath;
    std::string modelDir;  ///< empty: the configuration's, else the default folder
};

/// Runs until RequestWatchStop. Event lines go to @p out; health changes, delivery
/// problems and (on a terminal) a status line to @p err.
/// @return 0 after a requested stop, 1 when the configuration, the model or a
///         snapshot folder is unusable.
int RunWatch(const WatchOptions& options, std::ostream& out, std::ostream& err);

/// Ends a running RunWatch (safe in a signal handler).
void RequestWatchStop();

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_WATCH_COMMAND_H
