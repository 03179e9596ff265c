#include "frame_rate_cap.h"

#include <cmath>

namespace firesmoke::cli {

bool KeptAtFrameRate(long index, double clipFps, double maxFps) {
    if (index <= 0 || !(maxFps > 0.0) || !(clipFps > maxFps)) {
        return true;
    }
    // Slice of the capped camera's time that a frame falls in; a frame is kept when it is
    // the first of its slice. The small margin keeps a frame that lies on a slice's start
    // in that slice: 100 x 0.29 comes out as 28.999... in floating point.
    const double ratio = maxFps / clipFps;
    const auto slice = [ratio](long i) { return std::floor(static_cast<double>(i) * ratio + 1e-9); };
    return slice(index) != slice(index - 1);
}

}  // namespace firesmoke::cli
