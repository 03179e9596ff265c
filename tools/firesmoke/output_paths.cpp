/*
 * Reports a bad path as a CliError that opens with the option's name, the image check running the
 * file check first. The report writer instead signals failure by its return value and a line on
 * the given stream.
 */
#include "output_paths.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <system_error>

#include "cli_error.h"
#include "utf8_path.h"

namespace firesmoke::cli {

namespace fs = std::filesystem;

void CheckOutputFile(const std::string& path, const std::string& option) {
    const fs::path file = PathFromUtf8(path);
    // A bare name such as report.json has an empty parent path, so "." stands for the current
    // folder.
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        throw CliError(option + " " + path + ": the folder " + Utf8(folder) + " does not exist");
    }
    if (fs::is_directory(file, ec)) {
        throw CliError(option + " " + path + ": is a folder, a file name is needed");
    }
}

void CheckOutputImage(const std::string& path, const std::string& option) {
    CheckOutputFile(path, option);
    bool writable = false;
    try {
        writable = cv::haveImageWriter(path);
    } catch (const cv::Exception&) {
        writable = false;
    }
    if (!writable) {
        throw CliError(option + " " + path + ": not an image file name OpenCV can write (use .png)");
    }
}

bool WriteJsonReport(const std::string& path, const nlohmann::json& report, std::ostream& err) {
    std::ofstream json(PathFromUtf8(path));
    json << report.dump(2) << '\n';
    // Closing flushes the buffer, so a failed open, write or flush shows in the one test below.
    json.close();
    if (!json) {
        err << "error: cannot write the JSON report '" << path << "'\n";
        return false;
    }
    err << "JSON report: " << path << '\n';
    return true;
}

}  // namespace firesmoke::cli
