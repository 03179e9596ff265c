/*
 * Loads a YAML file into memory and scans it line by line, refusing layouts outside a narrow
 * subset before a parser sees them. ReadYamlText fetches the bytes and hands them to
 * CheckYamlLayout, which stops at the first offending line and reports its number. Two flags carry
 * the state between lines: whether the document marker was seen and whether a first-column key
 * was.
 */
#include "config/yaml_layout.h"

#include <cctype>
#include <cstdio>
#include <sstream>

#include "config/model_config.h"

namespace firesmoke {

// On a layout error the text stays filled in, so callers must go by the return value and not by
// whether the text is empty.
bool ReadYamlText(const std::string& file, std::string& text, std::string& error) {
    if (!ReadFileBytes(file, text)) {
        error = file + ": cannot be read";
        return false;
    }
    return CheckYamlLayout(file, text, error);
}

bool CheckYamlLayout(const std::string& file, const std::string& text, std::string& error) {
    std::istringstream in(text);
    bool started = false;  // the "---" line was seen
    bool keyed = false;    // a first-column key was seen
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // getline strips only the line feed; without this, the carriage return of a Windows line
        // ending would be refused as a control byte.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string where = file + " line " + std::to_string(number) + ": ";
        // OpenCV's reader can loop forever on NUL and other control bytes.
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(byte));
                error = where + "control byte " + hex + " in column " + std::to_string(i + 1) +
                        "; the file must be plain text";
                return false;
            }
        }
        // Only spaces are skipped, so a line that starts with a tab gives 0 here and needs its own
        // test below.
        const std::size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos || line[first] == '#') {
            continue;  // blank or comment
        }
        if (first > 0 || line[0] == '\t') {
            if (!keyed) {
                error = where + "indented text before the first key";
                return false;
            }
            continue;  // belongs to the key above
        }
        // Once a marker or key has appeared, a '%' line falls through to the key test and is
        // refused there.
        if (line[0] == '%' && !started && !keyed) {
            continue;  // directive, e.g. %YAML:1.0
        }
        // "--- # note" passes, since only a comment follows the marker; "---n: 2" is refused
        // because 'n' is the first character after it.
        if (line.compare(0, 3, "---") == 0) {
            const std::size_t rest = line.find_first_not_of(' ', 3);
            if (started || keyed || (rest != std::string::npos && line[rest] != '#')) {
                error = where + "one document only, started by '---' alone on its line";
                return false;
            }
            started = true;
            continue;
        }
        // isalnum is undefined for negative values, which a plain char holding a non-ASCII byte
        // can have.
        const auto c = static_cast<unsigned char>(line[0]);
        if (!(std::isalnum(c) || c == '_' || c == '"') || line.find(':') == std::string::npos) {
            error = where + "a line that starts in the first column must start a key ('name: value')";
            return false;
        }
        keyed = true;
    }
    return true;
}

}  // namespace firesmoke
