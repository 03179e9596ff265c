// `firesmoke cues`: the verifier's fire cues (EmissionRatio, FlameConcentration)
// measured on the fire boxes of labelled image sets, at the detector's working size.
#ifndef FIRESMOKE_CUES_COMMAND_H
#define FIRESMOKE_CUES_COMMAND_H

#include <filesystem>
#include <functional>
#include <istream>
#include <opencv2/core.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "config/model_config.h"

namespace firesmoke::cli {

struct CuesOptions {
    std::vector<std::string> imageSets;  ///< folders with images/ and labels/ (or the images/ folder)
    std::string modelDir;
    int fireId = 0;        ///< class id of fire in the sets' labels
    std::string jsonPath;  ///< empty: no JSON report
};

/// Measures the cues on every fire box of every set and prints per set and over all
/// sets the counts, percentiles and how many boxes fall below the model's thresholds.
/// Problems with single files are reported on @p err and counted; the run goes on.
/// @return 0 when every set was read and every requested file written, 1 otherwise.
int RunCues(const CuesOptions& options, std::ostream& out, std::ostream& err);

/// One line of a label file: class and box, normalised to the image's size.
struct LabelBox {
    int classId = 0;
    double cx = 0.0, cy = 0.0, w = 0.0, h = 0.0;
    int line = 0;  ///< 1-based line in the file
};

/// Reads the lines "class cx cy w h" of a label file. Blank lines are skipped; any
/// other line that is not five numbers with an integer class >= 0, a centre in [0, 1]
/// and a positive size is reported on @p err as "error: FILE:LINE: ..." and counted
/// in @p malformed.
std::vector<LabelBox> ParseLabels(std::istream& in, const std::string& file, std::ostream& err,
                                  long& malformed);

/// @p box in the pixels of an image of size @p size, clipped to it.
cv::Rect ToPixels(const LabelBox& box, cv::Size size);

/// Boxes narrower or lower than this in the working frame are not measured.
constexpr int kMinBoxSide = 3;

/// The cues of one fire box; a negative value means the cue could not judge the box
/// (too few pixels of flame colour or of surroundings).
struct BoxCues {
    std::string file;  ///< the image, relative to its set's folder
    int line = 0;      ///< line of the box in the label file
    cv::Size work;     ///< working size of the image
    cv::Rect box;      ///< in working-frame pixels
    double emission = -1.0;
    double concentration = -1.0;
};

/// What one set gave.
struct SetCues {
    std::string name;            ///< the folder as given
    bool read = false;           ///< false when the folder could not be listed
    long images = 0;             ///< image files found
    long missingLabels = 0;      ///< images without a label file (no boxes)
    long unreadable = 0;         ///< images with fire boxes that could not be decoded or used
    long malformedLines = 0;     ///< label lines that were not a box
    long skippedBoxes = 0;       ///< fire boxes under kMinBoxSide at the working size
    std::vector<BoxCues> boxes;  ///< the measured fire boxes
};

/// Where a set's images and labels lie.
struct SetLayout {
    std::filesystem::path images;
    std::filesystem::path labels;
};

/// Finds the images/ and labels/ folders of the set @p folder (a UTF-8 path): its own
/// subfolders, or @p folder itself when it is an images/ folder with a sibling labels/.
/// @param error on failure, a message that names the folder.
bool FindSetLayout(const std::string& folder, SetLayout& layout, std::string& error);

/// Measures every fire box of the set in @p folder: each image is normalised and
/// downscaled to the working size of @p workWidth as the detector does, and the cues are
/// measured with @p colour on the box mapped there. Problems go to @p err.
/// @param progress called after each image with the number of images done, or empty.
SetCues MeasureSet(const std::string& folder, int workWidth, const ColourConfig& colour, int fireId,
                   std::ostream& err, const std::function<void(long)>& progress = {});

/// Linear-interpolated percentile @p p (0 to 100) of @p values; NaN when empty.
double Percentile(std::vector<double> values, double p);

/// The figures of one cue over a list of boxes.
struct CueFigures {
    long measured = 0;                     ///< boxes where the cue could judge
    long unmeasured = 0;                   ///< boxes where it could not
    double p1 = 0.0, p5 = 0.0, p50 = 0.0;  ///< NaN when nothing was measured
    long below = 0;                        ///< measured values below the threshold
};

/// Figures over a list of boxes against the model's thresholds.
struct CuesSummary {
    long boxes = 0;
    CueFigures emission;
    CueFigures concentration;
    long bothMeasured = 0;  ///< boxes where both cues could judge: the base of the next two
    long belowEither = 0;
    long belowBoth = 0;
};

CuesSummary Summarise(const std::vector<const BoxCues*>& boxes, double minEmission, double minConcentration);

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_CUES_COMMAND_H
