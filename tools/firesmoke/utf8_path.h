// File names in firesmoke are UTF-8 strings: the command line (on Windows the program runs
// in the UTF-8 code page), the manifest, the JSON reports and OpenCV's narrow file names.
// std::filesystem takes a narrow string in the C library's code page on Windows, which
// mangles any character outside it: these two make the conversion explicit. On Linux both
// pass the bytes through.
#pragma once

#include <filesystem>
#include <string>

namespace firesmoke::cli {

/// @brief The path named by the UTF-8 string @p utf8.
inline std::filesystem::path PathFromUtf8(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}

/// @brief @p path as a UTF-8 string, for messages, reports and OpenCV.
inline std::string Utf8(const std::filesystem::path& path) {
    return path.u8string();
}

}  // namespace firesmoke::cli
