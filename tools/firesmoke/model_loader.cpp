/*
 * Chooses the default model folder and wraps the detector in an object that loads it on
 * construction and destroys it at the end. DefaultModelRule describes for the help the choice that
 * DefaultModelDir makes, so the two must change together. The label map that the detector returns
 * is split into names whose position is the class id, which ClassName then looks up.
 */
#include "model_loader.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "cli_error.h"
#include "utf8_path.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#ifndef FIRESMOKE_DEFAULT_MODEL_DIR
#define FIRESMOKE_DEFAULT_MODEL_DIR ""
#endif
#ifndef FIRESMOKE_BUILD_MODEL_DIR
#define FIRESMOKE_BUILD_MODEL_DIR ""
#endif

namespace firesmoke::cli {

namespace fs = std::filesystem;

#ifdef _WIN32
namespace {

// A Windows package unpacks anywhere: its model folder lies at
// FIRESMOKE_DEFAULT_MODEL_DIR relative to the folder above the program's bin/.
// UTF-8, as the library takes paths; empty when the program's path is unknown.
std::string InstalledModelDir() {
    std::wstring program(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    // A result equal to the buffer size means that the path was cut off, so it is treated as
    // unknown.
    if (length == 0 || length >= program.size()) {
        return {};
    }
    program.resize(length);
    // Two parent_path() steps lead from C:\fs\bin\firesmoke.exe to C:\fs.
    return (fs::path(program).parent_path().parent_path() / fs::u8path(FIRESMOKE_DEFAULT_MODEL_DIR))
        .lexically_normal()
        .u8string();
}

}  // namespace
#endif

std::string DefaultModelDir() {
#ifdef _WIN32
    std::string installed = InstalledModelDir();
#else
    std::string installed = FIRESMOKE_DEFAULT_MODEL_DIR;
#endif
    std::error_code ec;
    // With an error_code, is_directory returns false on a failure instead of throwing, which
    // selects the fallback.
    if (!installed.empty() && fs::is_directory(fs::u8path(installed), ec)) {
        return installed;
    }
    return FIRESMOKE_BUILD_MODEL_DIR;
}

std::string DefaultModelRule() {
#ifdef _WIN32
    const std::string installed =
        "<program folder>\\..\\" + fs::u8path(FIRESMOKE_DEFAULT_MODEL_DIR).make_preferred().u8string();
#else
    const std::string installed = FIRESMOKE_DEFAULT_MODEL_DIR;
#endif
    return "the installed model folder " + installed + " when it exists, otherwise the build tree's copy " +
           FIRESMOKE_BUILD_MODEL_DIR;
}

std::vector<std::string> SplitLabelMap(const std::string& labelMap) {
    std::vector<std::string> names;
    if (labelMap.empty()) {
        return names;
    }
    std::stringstream stream(labelMap);
    std::string name;
    while (std::getline(stream, name, ',')) {
        const auto first = name.find_first_not_of(" \t");
        const auto last = name.find_last_not_of(" \t");
        names.push_back(first == std::string::npos ? std::string() : name.substr(first, last - first + 1));
    }
    // std::getline yields no field after a final comma, so "fire," needs this extra empty name.
    // Empty names are kept throughout because dropping one would shift the ids behind it.
    if (labelMap.back() == ',') {
        names.emplace_back();
    }
    return names;
}

// A negative id, one past the end or one with an empty name gives text such as "class 7".
std::string ClassName(int classId, const std::vector<std::string>& classNames) {
    if (classId >= 0 && static_cast<size_t>(classId) < classNames.size() &&
        !classNames[static_cast<size_t>(classId)].empty()) {
        return classNames[static_cast<size_t>(classId)];
    }
    return "class " + std::to_string(classId);
}

LoadedModel::LoadedModel(const std::string& modelDir, float threshold) {
    std::error_code ec;
    if (modelDir.empty() || !fs::is_directory(PathFromUtf8(modelDir), ec)) {
        throw CliError("model folder not found: '" + modelDir + "' (use --model DIR)");
    }
    std::string labelMap;
    if (!detector_.Initialize(modelDir, threshold, labelMap)) {
        throw CliError("the detector could not load the model folder '" + modelDir +
                       "' (see the message above)");
    }
    detector_.OptimizeModel(true);
    // Possible only after Initialize, which fills labelMap.
    classNames_ = SplitLabelMap(labelMap);
}

LoadedModel::~LoadedModel() {
    detector_.Destroy();
}

}  // namespace firesmoke::cli
