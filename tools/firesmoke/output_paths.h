// Output files: early checks of their paths, so a long run does not end on an
// unwritable file, and the JSON reports. Paths are as the command line gives them
// (on Windows in the ANSI code page, as every path the tool opens).
#ifndef FIRESMOKE_OUTPUT_PATHS_H
#define FIRESMOKE_OUTPUT_PATHS_H

#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>

namespace firesmoke::cli {

/// Throws CliError, naming @p option, when the folder that would hold @p path does
/// not exist or @p path is itself a folder.
void CheckOutputFile(const std::string& path, const std::string& option);

/// CheckOutputFile, and the extension must name an image format OpenCV writes (.png).
void CheckOutputImage(const std::string& path, const std::string& option);

/// Writes @p report to @p path as indented JSON and says so on @p err ("JSON report: PATH").
/// Returns false, with an error line on @p err, when the file cannot be written.
bool WriteJsonReport(const std::string& path, const nlohmann::json& report, std::ostream& err);

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_OUTPUT_PATHS_H
