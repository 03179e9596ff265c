/*
 * Turns a CSV clip list into ManifestEntry records and stops with a CliError at the first thing it
 * cannot accept. LoadManifest opens the file and hands the stream to ParseManifest, which cleans
 * up each line and splits it with SplitCsvRecord. The first line that is not blank is the header
 * and fixes the two column positions; each later one becomes an entry. Errors found in a line
 * carry the source name and line number.
 */
#include "manifest.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <optional>

#include "cli_error.h"
#include "utf8_path.h"

namespace firesmoke::cli {

namespace {

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string Lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold
    // for bytes above 127; hence the unsigned char parameter.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Ignores case and outer blanks in the header, so " Path " matches, but name itself must be given
// in lower case. Of two columns with the same name the first wins.
std::optional<size_t> FindColumn(const std::vector<std::string>& header, const std::string& name) {
    for (size_t i = 0; i < header.size(); ++i) {
        if (Lower(Trim(header[i])) == name) {
            return i;
        }
    }
    return std::nullopt;
}

// The result means something only when known comes back true: an unknown label returns false just
// as "negative" does. The label must already be trimmed and in lower case.
bool IsPositiveLabel(const std::string& label, bool& known) {
    known = true;
    if (label == "fire" || label == "smoke" || label == "fire+smoke") {
        return true;
    }
    known = label == "negative";
    return false;
}

}  // namespace

// Walks the record once with a single state, inside or outside quotes. The record x,"a,""b""",fire
// gives three fields: x, then a,"b" and then fire.
std::vector<std::string> SplitCsvRecord(const std::string& record) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < record.size(); ++i) {
        const char c = record[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < record.size() && record[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    if (quoted) {
        throw CliError("unterminated quoted field");
    }
    // The last field has no comma after it to push it, so "a," gives "a" and an empty field.
    fields.push_back(field);
    return fields;
}

std::vector<ManifestEntry> ParseManifest(std::istream& in, const std::filesystem::path& baseDir,
                                         const std::string& sourceName) {
    std::vector<ManifestEntry> entries;
    std::optional<size_t> pathColumn;
    std::optional<size_t> labelColumn;
    bool haveHeader = false;
    std::string record;
    int line = 0;
    while (std::getline(in, record)) {
        ++line;
        // The stream is opened in binary mode, so the CR of a CRLF line end is still there.
        if (!record.empty() && record.back() == '\r') {
            record.pop_back();
        }
        // Must go before the header is read, or the first column's name would start with these
        // three bytes and not match.
        if (line == 1 && record.rfind("\xEF\xBB\xBF", 0) == 0) {
            record.erase(0, 3);
        }
        if (Trim(record).empty()) {
            continue;
        }
        const std::string where = sourceName + ":" + std::to_string(line) + ": ";
        std::vector<std::string> fields;
        try {
            fields = SplitCsvRecord(record);
        } catch (const CliError& e) {
            throw CliError(where + e.what());
        }
        if (!haveHeader) {
            haveHeader = true;
            pathColumn = FindColumn(fields, "path");
            labelColumn = FindColumn(fields, "label");
            if (!pathColumn || !labelColumn) {
                throw CliError(where + "the header must name the columns 'path' and 'label'");
            }
            continue;
        }
        // With path in column 0 and label in column 3, a row needs 4 fields; further ones are
        // ignored. The check keeps both lookups below in range.
        const size_t needed = std::max(*pathColumn, *labelColumn) + 1;
        if (fields.size() < needed) {
            throw CliError(where + "the row has " + std::to_string(fields.size()) + " fields, " +
                           std::to_string(needed) + " are needed");
        }
        ManifestEntry entry;
        entry.line = line;
        entry.path = Trim(fields[*pathColumn]);
        if (entry.path.empty()) {
            throw CliError(where + "empty path");
        }
        entry.label = Lower(Trim(fields[*labelColumn]));
        bool known = false;
        entry.positive = IsPositiveLabel(entry.label, known);
        if (!known) {
            throw CliError(where + "unknown label '" + Trim(fields[*labelColumn]) +
                           "' (expected fire, smoke, fire+smoke or negative)");
        }
        std::filesystem::path clip;
        try {
            clip = PathFromUtf8(entry.path);
        } catch (const std::exception&) {
            // Windows converts the name to UTF-16 and refuses bytes that are not UTF-8, as in a
            // manifest saved in a legacy code page; other systems take the bytes as they are.
            throw CliError(where + "the path '" + entry.path +
                           "' is not UTF-8 text: save the manifest as UTF-8");
        }
        entry.resolved = clip.is_absolute() ? clip : baseDir / clip;
        entries.push_back(std::move(entry));
    }
    if (!haveHeader) {
        throw CliError(sourceName + ": empty manifest (a header with path and label is needed)");
    }
    if (entries.empty()) {
        throw CliError(sourceName + ": the manifest lists no clips");
    }
    return entries;
}

std::vector<ManifestEntry> LoadManifest(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw CliError("cannot read the manifest '" + Utf8(file) + "'");
    }
    // For a bare file name parent_path() is empty, so relative clips are then taken from the
    // working directory.
    return ParseManifest(in, file.parent_path(), Utf8(file));
}

}  // namespace firesmoke::cli
