// A pre-check of a model folder's YAML file before OpenCV reads it.
#pragma once

#include <string>

namespace firesmoke {

// OpenCV's YAML reader loops forever when the top-level collection ends before the
// end of the file without a new document marker: a first key indented deeper than
// a later line ("---\n  a: 1\nxyz -"), text right after "---" ("---n: 2\ncl -"), or
// anything after "...". Model files are a single map whose keys start in the first
// column, so everything else is refused here, before OpenCV reads the file.
/// @brief Checks the layout of @p text, the content of @p file: plain text, at most
/// one "---" document marker, and every line that starts in the first column a key.
/// @param error set to the file, line and cause when the file is refused.
/// @return true when OpenCV may read the text.
bool CheckYamlLayout(const std::string& file, const std::string& text, std::string& error);

/// @brief Reads @p file (a UTF-8 path) into @p text and checks its layout. OpenCV
/// then parses the text from memory: it opens file names with the C library's narrow
/// fopen, which on Windows takes them in the ANSI code page.
/// @param error "<file>: cannot be read", or what CheckYamlLayout says.
bool ReadYamlText(const std::string& file, std::string& text, std::string& error);

}  // namespace firesmoke
