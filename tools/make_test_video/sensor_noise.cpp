#include "sensor_noise.h"

namespace firesmoke {

void AddSensorNoise(cv::Mat& frame, double sigma, std::uint64_t seed) {
    if (frame.empty() || !(sigma > 0.0)) {
        return;
    }
    CV_Assert(frame.depth() == CV_8U);
    cv::Mat wide;
    frame.convertTo(wide, CV_16S);
    cv::Mat noise(frame.size(), CV_16SC(frame.channels()));
    cv::RNG rng(seed + 1);  // cv::RNG takes 0 as 0xffffffff: keep seeds apart
    rng.fill(noise, cv::RNG::NORMAL, 0.0, sigma);
    wide += noise;
    wide.convertTo(frame, frame.type());  // saturates to 0..255
}

}  // namespace firesmoke
