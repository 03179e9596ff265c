/*
 * Measures two colour cues, emission and concentration, on the labelled fire boxes of image sets
 * and shows how many fall below the model's thresholds. RunCues loads the model settings, then
 * MeasureSet finds each set's folders, parses the label files, decodes and downscales the images
 * and collects one BoxCues per measured box. Summarise turns boxes into counts and percentiles,
 * first per set and then over the sets together, for the printed text and the optional JSON
 * report. A negative cue stands for "not measured" throughout. Problems with single files are
 * written out and counted, and the run goes on.
 */
#include "cues_command.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <limits>
#include <locale>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <system_error>

#include "cli_error.h"
#include "output_paths.h"
#include "pipeline/downscale.h"
#include "pipeline/frame_input.h"
#include "progress.h"
#include "scoring/scorer.h"
#include "utf8_path.h"
#include "verification/emission.h"
#include "verification/flame_bodies.h"

namespace firesmoke::cli {

namespace fs = std::filesystem;

namespace {

bool IsImageName(const fs::path& path) {
    std::string ext = Utf8(path.extension());
    // The lambda takes unsigned char because std::tolower is undefined for negative char values,
    // which a non-ASCII extension can contain.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp" || ext == ".webp" ||
           ext == ".tif" || ext == ".tiff";
}

// The image files of @p folder sorted by name; false when it cannot be listed.
bool ListImages(const fs::path& folder, std::vector<fs::path>& images) {
    images.clear();
    std::error_code ec;
    // The error_code overloads keep a listing failure from throwing. A failed increment ends the
    // loop with ec set, so the result is false even though images may already hold some names.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec: an entry whose type cannot be read is passed over without failing
        // the whole listing.
        std::error_code typeError;
        if (it->is_regular_file(typeError) && IsImageName(it->path())) {
            images.push_back(it->path());
        }
    }
    // directory_iterator gives no fixed order; sorting makes the report's box order repeatable.
    std::sort(images.begin(), images.end());
    return !ec;
}

bool IsFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Accepts a token only as a whole: "0.5" passes, "0.5x" fails because the stream is not at its
// end, and infinite values are refused. The classic locale keeps the point as decimal mark
// whatever the global locale is.
bool ReadNumber(const std::string& token, double& value) {
    std::istringstream in(token);
    in.imbue(std::locale::classic());
    in >> value;
    return !in.fail() && in.eof() && std::isfinite(value);
}

// Removes the "\r" of Windows line ends as well, which std::getline leaves in place for a file
// opened in binary mode.
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// "0.123" with three decimals, or "-" for NaN.
std::string Fixed(double value) {
    if (std::isnan(value)) {
        return "-";
    }
    std::ostringstream text;
    text << std::fixed << std::setprecision(3) << value;
    return text.str();
}

// A percentage with two decimals, e.g. 1 of 8 gives "12.50%", or "-" when there is nothing to
// divide by.
std::string Share(long count, long base) {
    if (base <= 0) {
        return "-";
    }
    std::ostringstream text;
    text << std::fixed << std::setprecision(2)
         << 100.0 * static_cast<double>(count) / static_cast<double>(base) << "%";
    return text.str();
}

// NaN, which Percentile returns for an empty list, becomes null.
nlohmann::json Number(double value) {
    return std::isnan(value) ? nlohmann::json(nullptr) : nlohmann::json(value);
}

// count / base, or null without a base.
nlohmann::json Ratio(long count, long base) {
    return base > 0 ? nlohmann::json(static_cast<double>(count) / static_cast<double>(base))
                    : nlohmann::json(nullptr);
}

// The same test as in Summarise: a cue below zero was not measured and becomes null instead of a
// misleading number.
nlohmann::json CueJson(double value) {
    return value >= 0.0 ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// below_share is taken over the measured boxes, not over all boxes, so unmeasured ones do not
// dilute it.
nlohmann::json FiguresJson(const CueFigures& f, double threshold) {
    return {{"measured", f.measured}, {"unmeasured", f.unmeasured},
            {"p1", Number(f.p1)},     {"p5", Number(f.p5)},
            {"p50", Number(f.p50)},   {"threshold", threshold},
            {"below", f.below},       {"below_share", Ratio(f.below, f.measured)}};
}

// The either and both shares use bothMeasured as their base, since only those boxes were counted
// for them.
nlohmann::json SummaryJson(const CuesSummary& s, double minEmission, double minConcentration) {
    const auto share = [&](long count) { return Ratio(count, s.bothMeasured); };
    return {{"boxes", s.boxes},
            {"emission", FiguresJson(s.emission, minEmission)},
            {"concentration", FiguresJson(s.concentration, minConcentration)},
            {"both_measured", s.bothMeasured},
            {"below_either", s.belowEither},
            {"below_either_share", share(s.belowEither)},
            {"below_both", s.belowBoth},
            {"below_both_share", share(s.belowBoth)}};
}

// setw pads the name alone, as it applies to one output; std::left persists and is therefore set
// back to std::right.
std::string CueLine(const std::string& name, const CueFigures& f, double threshold) {
    std::ostringstream line;
    line << "  " << std::left << std::setw(14) << name << std::right << "measured " << f.measured << " ("
         << f.unmeasured << " with too few pixels), p1 " << Fixed(f.p1) << ", p5 " << Fixed(f.p5) << ", p50 "
         << Fixed(f.p50) << ", below " << threshold << ": " << f.below << " (" << Share(f.below, f.measured)
         << ")";
    return line.str();
}

void PrintSummary(std::ostream& out, const std::string& title, const CuesSummary& s, double minEmission,
                  double minConcentration) {
    out << title << '\n';
    if (s.boxes == 0) {
        out << "  no fire box measured\n";
        return;
    }
    out << CueLine("emission", s.emission, minEmission) << '\n'
        << CueLine("concentration", s.concentration, minConcentration) << '\n'
        << "  of " << s.bothMeasured << " boxes with both measured: below either " << s.belowEither << " ("
        << Share(s.belowEither, s.bothMeasured) << "), below both " << s.belowBoth << " ("
        << Share(s.belowBoth, s.bothMeasured) << ")\n";
}

// The fire box count is measured plus skipped boxes. Boxes of images that could not be used are in
// neither number; those images appear as unreadable.
std::string SetTitle(const SetCues& set) {
    std::ostringstream title;
    if (!set.read) {
        title << set.name << ": not read";
        return title.str();
    }
    title << set.name << ": " << set.images << " images (" << set.unreadable << " unreadable, "
          << set.missingLabels << " without labels), " << set.malformedLines << " malformed label lines, "
          << set.boxes.size() + static_cast<size_t>(set.skippedBoxes) << " fire boxes, " << set.skippedBoxes
          << " skipped (under " << kMinBoxSide << " px at the working size)";
    return title.str();
}

// The pointers refer into the given vector and hold only until it changes or goes away; the
// callers here hand them straight to Summarise.
std::vector<const BoxCues*> Pointers(const std::vector<BoxCues>& boxes) {
    std::vector<const BoxCues*> pointers;
    pointers.reserve(boxes.size());
    for (const BoxCues& box : boxes) {
        pointers.push_back(&box);
    }
    return pointers;
}

}  // namespace

// Reads one box per line as five numbers: class, centre and size, the last four as fractions of
// the image. Blank lines are passed over; a bad line is reported with its first problem, counted
// in malformed and skipped, and reading goes on. malformed is added to, not reset, so one counter
// can serve many files.
std::vector<LabelBox> ParseLabels(std::istream& in, const std::string& file, std::ostream& err,
                                  long& malformed) {
    std::vector<LabelBox> boxes;
    std::string text;
    int lineNumber = 0;
    while (std::getline(in, text)) {
        // Counted before the blank-line test, so that the number matches what an editor shows.
        ++lineNumber;
        const std::string line = Trimmed(text);
        if (line.empty()) {
            continue;
        }
        std::istringstream fields(line);
        std::vector<std::string> tokens;
        for (std::string token; fields >> token;) {
            tokens.push_back(token);
        }
        std::string problem;
        double values[5] = {};
        if (tokens.size() != 5) {
            problem = "expected 5 fields (class cx cy w h), found " + std::to_string(tokens.size());
        } else {
            for (size_t i = 0; i < 5 && problem.empty(); ++i) {
                if (!ReadNumber(tokens[i], values[i])) {
                    problem = "'" + tokens[i] + "' is not a number";
                }
            }
        }
        // The upper bound keeps the later cast to int in range. A whole number written as "1.0"
        // passes; "1.5" does not.
        if (problem.empty() && (values[0] < 0.0 || values[0] > 1e6 || values[0] != std::floor(values[0]))) {
            problem = "class '" + tokens[0] + "' is not a non-negative integer";
        }
        if (problem.empty() && (values[1] < 0.0 || values[1] > 1.0 || values[2] < 0.0 || values[2] > 1.0)) {
            problem = "box centre outside 0..1";
        }
        // There is no upper limit here: a box reaching past the image is cut at its border by
        // ToPixels.
        if (problem.empty() && (values[3] <= 0.0 || values[4] <= 0.0)) {
            problem = "box width and height must be positive";
        }
        if (!problem.empty()) {
            ++malformed;
            err << "error: " << file << ":" << lineNumber << ": " << problem << "; line skipped\n";
            continue;
        }
        LabelBox box;
        box.classId = static_cast<int>(values[0]);
        box.cx = values[1];
        box.cy = values[2];
        box.w = values[3];
        box.h = values[4];
        box.line = lineNumber;
        boxes.push_back(box);
    }
    return boxes;
}

cv::Rect ToPixels(const LabelBox& box, cv::Size size) {
    const double w = size.width;
    const double h = size.height;
    const auto edge = [](double v, double limit) {
        return static_cast<int>(std::lround(std::clamp(v, 0.0, limit)));
    };
    const int x0 = edge((box.cx - box.w / 2.0) * w, w);
    const int x1 = edge((box.cx + box.w / 2.0) * w, w);
    const int y0 = edge((box.cy - box.h / 2.0) * h, h);
    const int y1 = edge((box.cy + box.h / 2.0) * h, h);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Accepts either the folder that holds images/ and labels/ or the images folder itself with
// labels/ beside it. error is written only on failure, layout only on success.
bool FindSetLayout(const std::string& folder, SetLayout& layout, std::string& error) {
    const fs::path root = PathFromUtf8(folder);
    if (!IsFolder(root)) {
        error = "image set '" + folder + "' not found (no such folder)";
        return false;
    }
    if (IsFolder(root / "images") && IsFolder(root / "labels")) {
        layout = {root / "images", root / "labels"};
        return true;
    }
    // Normalising lets "set/images/" work like "set/images": its file name is empty because of the
    // trailing separator, so the parent path is taken first.
    fs::path images = root.lexically_normal();
    if (images.filename().empty()) {  // written with a trailing separator
        images = images.parent_path();
    }
    if (images.filename() == "images" && IsFolder(images.parent_path() / "labels")) {
        layout = {root, images.parent_path() / "labels"};
        return true;
    }
    error = "image set '" + folder + "' has no images/ and labels/ folders";
    return false;
}

// Returns with read still false when the folders are not found or cannot be listed; err then holds
// the reason and progress is not called. Otherwise progress gets the number of images done after
// each image, whatever became of it.
SetCues MeasureSet(const std::string& folder, int workWidth, const ColourConfig& colour, int fireId,
                   std::ostream& err, const std::function<void(long)>& progress) {
    SetCues set;
    set.name = folder;
    SetLayout layout;
    std::string error;
    if (!FindSetLayout(folder, layout, error)) {
        err << "error: " << error << '\n';
        return set;
    }
    std::vector<fs::path> images;
    if (!ListImages(layout.images, images)) {
        err << "error: cannot list the folder '" << layout.images.u8string() << "'\n";
        return set;
    }
    set.read = true;
    set.images = static_cast<long>(images.size());

    // These work buffers live outside the loop so that they can be reused from image to image.
    FrameBuffers buffers;
    FrameDownscaler downscaler;
    cv::Mat work;
    std::vector<FlameRun> runs;
    long done = 0;
    for (const fs::path& image : images) {
        const std::string name = image.filename().u8string();
        // The label file has the image's name with another extension: images/a.jpg goes with
        // labels/a.txt.
        const fs::path labelPath = layout.labels / image.filename().replace_extension(".txt");
        std::ifstream labelFile(labelPath, std::ios::binary);
        if (!labelFile) {
            ++set.missingLabels;
        } else {
            std::vector<LabelBox> fires =
                ParseLabels(labelFile, labelPath.u8string(), err, set.malformedLines);
            // Filtering comes after parsing, so malformed lines are counted for the whole file,
            // whatever their class.
            fires.erase(std::remove_if(fires.begin(), fires.end(),
                                       [&](const LabelBox& b) { return b.classId != fireId; }),
                        fires.end());
            // Images without a fire box are not decoded. This saves time, and it means that
            // unreadable counts only images that have fire labels.
            if (!fires.empty()) {
                // Read through the bytes, as the library reads its model files: OpenCV's
                // imread opens narrow names in the ANSI code page on Windows.
                std::string bytes;
                cv::Mat decoded;
                // A file that cannot be read or has no bytes leaves decoded empty and is handled
                // below like a failed decode.
                if (ReadFileBytes(image.u8string(), bytes) && !bytes.empty()) {
                    try {
                        decoded =
                            cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()),
                                         cv::IMREAD_COLOR);
                    } catch (const cv::Exception&) {
                        // An exception from the decoder spoils only this image; the run continues
                        // with the next.
                        decoded = cv::Mat();
                    }
                }
                cv::Mat bgr;
                const FrameStatus status =
                    decoded.empty() ? FrameStatus::Empty : NormaliseFrame(decoded, bgr, buffers);
                // Tested on decoded and not on status, to tell a file that gave no image from one
                // that decoded but was turned down by NormaliseFrame.
                if (decoded.empty()) {
                    ++set.unreadable;
                    err << "error: " << image.u8string() << ": cannot read or decode the image; its "
                        << fires.size() << " fire boxes are not measured\n";
                } else if (status != FrameStatus::Ok) {
                    ++set.unreadable;
                    err << "error: " << image.u8string() << ": " << Describe(status, decoded)
                        << "; the detector does not judge such images\n";
                } else {
                    // The cues are measured on the image scaled to the model's working width, so
                    // the box and its minimum side count in pixels of that size, not of the
                    // original file.
                    const cv::Size size = WorkingSize(bgr.size(), workWidth);
                    downscaler.Resize(bgr, size, work);
                    for (const LabelBox& fire : fires) {
                        const cv::Rect box = ToPixels(fire, size);
                        // Also catches boxes that rounding or clamping left without area. They are
                        // counted as skipped and get no BoxCues, so they do not appear in the
                        // summary.
                        if (box.width < kMinBoxSide || box.height < kMinBoxSide) {
                            ++set.skippedBoxes;
                            continue;
                        }
                        BoxCues cues;
                        cues.file = name;
                        cues.line = fire.line;
                        cues.work = size;
                        cues.box = box;
                        cues.emission = EmissionRatio(work, box, colour);
                        // runs is handed to each call so that its storage can be used again.
                        cues.concentration = FlameConcentration(work, box, colour, runs);
                        set.boxes.push_back(cues);
                    }
                }
            }
        }
        ++done;
        if (progress) {
            progress(done);
        }
    }
    return set;
}

// Interpolates linearly between the two nearest sorted values. For 10, 20, 30, 40, 50 and p 5 the
// rank is 0.05 * 4 = 0.2, which gives 10 + (20 - 10) * 0.2 = 12. values is a copy, so sorting
// leaves the caller's order alone. An empty list gives NaN, which also keeps size() - 1 from
// wrapping around.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::sort(values.begin(), values.end());
    const double rank = std::clamp(p, 0.0, 100.0) / 100.0 * static_cast<double>(values.size() - 1);
    const size_t low = static_cast<size_t>(std::floor(rank));
    // At p 100, or with a single value, low is already the last index; the limit keeps high inside
    // the vector.
    const size_t high = std::min(low + 1, values.size() - 1);
    const double t = rank - static_cast<double>(low);
    return values[low] + (values[high] - values[low]) * t;
}

// Counts each cue over the boxes where it was measured, but "either" and "both" only over boxes
// with both cues. A box with low emission and no concentration adds to emission.below and not to
// belowEither, so belowEither can be smaller than emission.below.
CuesSummary Summarise(const std::vector<const BoxCues*>& boxes, double minEmission, double minConcentration) {
    // The verifier holds its samples and thresholds as float: compare as it does.
    const float emissionThreshold = static_cast<float>(minEmission);
    const float concentrationThreshold = static_cast<float>(minConcentration);
    CuesSummary s;
    s.boxes = static_cast<long>(boxes.size());
    std::vector<double> emission;
    std::vector<double> concentration;
    for (const BoxCues* box : boxes) {
        const bool hasEmission = box->emission >= 0.0;
        const bool hasConcentration = box->concentration >= 0.0;
        // A value equal to the threshold is not below it.
        const bool lowEmission = hasEmission && static_cast<float>(box->emission) < emissionThreshold;
        const bool lowConcentration =
            hasConcentration && static_cast<float>(box->concentration) < concentrationThreshold;
        if (hasEmission) {
            emission.push_back(box->emission);
        }
        if (hasConcentration) {
            concentration.push_back(box->concentration);
        }
        s.emission.below += lowEmission ? 1 : 0;
        s.concentration.below += lowConcentration ? 1 : 0;
        if (hasEmission && hasConcentration) {
            ++s.bothMeasured;
            s.belowEither += lowEmission || lowConcentration ? 1 : 0;
            s.belowBoth += lowEmission && lowConcentration ? 1 : 0;
        }
    }
    // Runs after the loop because unmeasured is the box total less the values collected, and the
    // percentiles need the full list.
    const auto fill = [&](CueFigures& f, const std::vector<double>& values) {
        f.measured = static_cast<long>(values.size());
        f.unmeasured = s.boxes - f.measured;
        f.p1 = Percentile(values, 1.0);
        f.p5 = Percentile(values, 5.0);
        f.p50 = Percentile(values, 50.0);
    };
    fill(s.emission, emission);
    fill(s.concentration, concentration);
    return s;
}

// Returns 1 at once when the model does not load or the JSON path is refused. A set that cannot be
// read, or a report that cannot be written, also gives 1, but the remaining work is still done.
// Unreadable images and malformed lines leave the result at 0.
int RunCues(const CuesOptions& options, std::ostream& out, std::ostream& err) {
    ModelConfig model;
    std::string error;
    if (!LoadModelConfig(options.modelDir, model, error)) {
        err << "error: could not load the model folder '" << options.modelDir << "': " << error << '\n';
        return 1;
    }
    if (!options.jsonPath.empty()) {
        // Checked before the measuring, so that a bad path shows up at once and not after a long
        // run.
        try {
            CheckOutputFile(options.jsonPath, "--json");
        } catch (const CliError& e) {
            err << "error: " << e.what() << '\n';
            return 1;
        }
    }
    const double minEmission = model.verifier.fireMinEmission;
    const double minConcentration = model.verifier.fireMinConcentration;

    // Count the images first so that the progress line can tell the time left.
    long total = 0;
    for (const std::string& folder : options.imageSets) {
        SetLayout layout;
        std::vector<fs::path> images;
        // A failure is passed over here, since MeasureSet meets it again and reports it. Such a
        // set adds nothing to total, nor later to before, so the two stay in step.
        if (FindSetLayout(folder, layout, error) && ListImages(layout.images, images)) {
            total += static_cast<long>(images.size());
        }
    }

    out << "model " << options.modelDir << ": working width " << model.workWidth << ", fire_min_emission "
        << minEmission << ", fire_min_concentration " << minConcentration << ", fire class id "
        << options.fireId << '\n';
    int status = 0;
    std::vector<SetCues> sets;
    Progress progress(err, StderrIsTerminal());
    // Messages about single files pass through here, so that they do not land in
    // the middle of the progress line.
    std::ostringstream problems;
    long before = 0;
    for (const std::string& folder : options.imageSets) {
        const auto report = [&](long done) {
            // Takes the progress line away, writes the waiting messages and draws the line again.
            // Emptying problems afterwards keeps them from being written twice.
            if (!problems.str().empty()) {
                progress.Clear();
                err << problems.str();
                problems.str({});
                progress.Redraw();
            }
            progress.Update("images of " + folder, before + done, total);
        };
        sets.push_back(MeasureSet(folder, model.workWidth, model.colour, options.fireId, problems, report));
        progress.Clear();
        // Errors about the set's folders come without a progress call, so this is where they get
        // written.
        err << problems.str();
        problems.str({});
        before += sets.back().images;
        if (!sets.back().read) {
            status = 1;
        }
        // Taken after push_back, which may move the elements, and used only until the next round
        // adds another.
        const SetCues& set = sets.back();
        if (set.read) {
            PrintSummary(out, SetTitle(set), Summarise(Pointers(set.boxes), minEmission, minConcentration),
                         minEmission, minConcentration);
        } else {
            out << SetTitle(set) << '\n';
        }
        // Shows each set's figures as soon as they are ready, even when the output goes to a pipe
        // or file.
        out.flush();
    }
    progress.Clear();

    // The boxes are pooled and summarised anew, because percentiles of several sets cannot be
    // combined from the sets' own percentiles. An unread set adds zeros but still counts in the
    // name; read is set so that SetTitle prints the totals.
    SetCues all;
    all.name = "all " + std::to_string(sets.size()) + " sets";
    all.read = true;
    for (const SetCues& set : sets) {
        all.images += set.images;
        all.missingLabels += set.missingLabels;
        all.unreadable += set.unreadable;
        all.malformedLines += set.malformedLines;
        all.skippedBoxes += set.skippedBoxes;
        all.boxes.insert(all.boxes.end(), set.boxes.begin(), set.boxes.end());
    }
    const CuesSummary overall = Summarise(Pointers(all.boxes), minEmission, minConcentration);
    PrintSummary(out, SetTitle(all), overall, minEmission, minConcentration);

    if (!options.jsonPath.empty()) {
        nlohmann::json report;
        report["model"] = options.modelDir;
        report["work_width"] = model.workWidth;
        report["fire_id"] = options.fireId;
        report["min_box_side"] = kMinBoxSide;
        report["thresholds"] = {{"fire_min_emission", minEmission},
                                {"fire_min_concentration", minConcentration}};
        nlohmann::json setsJson = nlohmann::json::array();
        for (const SetCues& set : sets) {
            nlohmann::json perBox = nlohmann::json::array();
            for (const BoxCues& box : set.boxes) {
                // In nlohmann's brace lists, pairs that start with a string form an object, while
                // plain numbers as in "work" and "box" form an array. "box" holds x, y, width and
                // height at the working size.
                perBox.push_back({{"file", box.file},
                                  {"line", box.line},
                                  {"work", {box.work.width, box.work.height}},
                                  {"box", {box.box.x, box.box.y, box.box.width, box.box.height}},
                                  {"emission", CueJson(box.emission)},
                                  {"concentration", CueJson(box.concentration)}});
            }
            // Unread sets are listed too, with "read" false, zero counts and no boxes, so the
            // report has one entry per given folder.
            setsJson.push_back(
                {{"name", set.name},
                 {"read", set.read},
                 {"images", set.images},
                 {"unreadable", set.unreadable},
                 {"without_labels", set.missingLabels},
                 {"malformed_lines", set.malformedLines},
                 {"skipped_boxes", set.skippedBoxes},
                 {"summary", SummaryJson(Summarise(Pointers(set.boxes), minEmission, minConcentration),
                                         minEmission, minConcentration)},
                 {"boxes", std::move(perBox)}});
        }
        report["sets"] = std::move(setsJson);
        report["all"] = {{"images", all.images},
                         {"unreadable", all.unreadable},
                         {"without_labels", all.missingLabels},
                         {"malformed_lines", all.malformedLines},
                         {"skipped_boxes", all.skippedBoxes},
                         {"summary", SummaryJson(overall, minEmission, minConcentration)}};
        // The printed results stand even when the report fails; only the exit status tells of it.
        if (!WriteJsonReport(options.jsonPath, report, err)) {
            status = 1;
        }
    }
    return status;
}

}  // namespace firesmoke::cli
