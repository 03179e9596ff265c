// File names in firesmoke are UTF-8 strings: the command line (on Windows the program runs
// in the UTF-8 code page), the manifest, the JSON reports and OpenCV's narrow file names.
// std::filesystem takes a narrow string in the C library's code page on Windows, which
// mangles any character outside it: the library's PathFromUtf8 and Utf8 here make the
// conversion explicit both ways. On Linux both pass the bytes through.
#pragma once

#include <filesystem>
#include <string>

#include "config/model_config.h"

namespace firesmoke::cli {

/// The path named by a UTF-8 string, as the library makes model-folder paths.
using firesmoke::PathFromUtf8;

/// @brief @p path as a UTF-8 string, for messages, reports and OpenCV.
inline std::string Utf8(const std::filesystem::path& path) {
    return path.u8string();
}

}  // namespace firesmoke::cli
