/*
 * Gives the stress tests their footage, memory figures, worker threads and result checks.
 * LoadFootage decodes clips from FootageFolder into a process-wide cache behind a mutex, and Frame
 * then serves them by index without copying pixels. RunWithDeadline starts the workers and either
 * collects them all or ends the process. Reduce and Invalid turn a detector's answer into
 * comparable records or into a description of the first bad one. The memory functions have one
 * version for Windows and one for glibc.
 */
#include "stress_support.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <malloc.h>
#include <windows.h>
// psapi.h needs windows.h's types.
#include <psapi.h>
#else
#include <malloc.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>

namespace stress {

long EnvCount(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be a number: "500x", "0" and "-3" all give the fallback.
    return (end != nullptr && *end == '\0' && value > 0) ? value : fallback;
}

std::string FootageFolder() {
    const char* root = std::getenv("FIRESMOKE_SHARED_DATA");
    return std::string(root != nullptr && *root != '\0' ? root : FIRESMOKE_SHARED_DATA) + "/videos";
}

// Needs at least one clip, and no clip may be empty; LoadFootage stores only clips with frames.
// The reference points into this Footage.
const cv::Mat& Footage::Frame(std::size_t clip, std::size_t offset, std::size_t i) const {
    const auto& frames = clips[clip % clips.size()];
    const std::size_t n = frames.size();
    // With one frame the period below would be 0, and the modulo would divide by zero.
    if (n == 1) {
        return frames[0];
    }
    // One trip forth and back without showing either end twice: for n = 4 the period is 6 and k =
    // 0..5 gives frames 0 1 2 3 2 1.
    const std::size_t period = 2 * (n - 1);
    const std::size_t k = (offset + i) % period;
    return frames[k < n ? k : period - k];
}

const Footage& LoadFootage(const std::vector<std::string>& names, int maxFrames) {
    static std::mutex mutex;
    // Map entries stay in place when others are added, so references returned earlier remain
    // valid.
    static std::map<std::string, Footage> cache;
    std::string key = std::to_string(maxFrames);
    for (const auto& n : names) {
        key += "|" + n;
    }
    // Held while decoding too, so a second caller asking for the same clips waits for the result
    // instead of decoding them again.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = cache.find(key);
    if (found != cache.end()) {
        return found->second;
    }
    Footage footage;
    const std::string folder = FootageFolder();
    for (const auto& name : names) {
        cv::VideoCapture capture(folder + "/" + name);
        if (!capture.isOpened()) {
            continue;
        }
        std::vector<cv::Mat> frames;
        cv::Mat frame;
        while (static_cast<int>(frames.size()) < maxFrames && capture.read(frame) && !frame.empty()) {
            // The capture may reuse the buffer of frame, and copying a Mat shares its pixels;
            // without the clone, stored frames could all change together.
            frames.push_back(frame.clone());
        }
        if (!frames.empty()) {
            footage.names.push_back(name);
            footage.clips.push_back(std::move(frames));
        }
    }
    if (footage.clips.empty()) {
        footage.missing = "none of the clips could be read from " + folder;
    }
    // An empty result is cached as well, so the same request is not tried again in this process.
    return cache.emplace(key, std::move(footage)).first->second;
}

#ifdef _WIN32
std::size_t ResidentBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) == 0) {
        return 0;
    }
    return counters.WorkingSetSize;
}

std::size_t HeapInUse() {
    // The C run-time heap's blocks in use, walked one by one.
    std::size_t inUse = 0;
    // A zeroed entry makes the walk start at the first block; any status but _HEAPOK, be it the
    // end or an error, stops it.
    _HEAPINFO entry{};
    while (_heapwalk(&entry) == _HEAPOK) {
        if (entry._useflag == _USEDENTRY) {
            inUse += entry._size;
        }
    }
    return inUse;
}

void ReturnFreeMemory() {
    _heapmin();
}
#else
std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    // Both fields count pages, hence the factor below. If the file cannot be opened, resident
    // stays 0 and so does the result.
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t HeapInUse() {
    // mallinfo2 has size_t fields; the int fields of mallinfo wrap on large heaps.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void ReturnFreeMemory() {
    malloc_trim(0);
}
#endif

void RunWithDeadline(int threads, std::chrono::seconds limit, const std::string& what,
                     const std::function<void(int)>& work) {
    std::vector<std::future<void>> running;
    running.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) {
        // The async policy is required: a deferred task would never report ready and would be
        // taken for a stuck thread.
        running.push_back(std::async(std::launch::async, work, i));
    }
    // One point in time for all threads, so the total wait is bounded by limit and not by threads
    // times limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t i = 0; i < running.size(); ++i) {
        if (running[i].wait_until(deadline) != std::future_status::ready) {
            std::fprintf(stderr,
                         "%s: thread %zu of %d still running after %lld s: deadlock or livelock; "
                         "exiting instead of hanging\n",
                         what.c_str(), i, threads, static_cast<long long>(limit.count()));
            std::fflush(stderr);
            // A normal return would block in the destructors of these futures, which wait for
            // their threads. _Exit runs no destructors or exit handlers, which is why stderr is
            // flushed first.
            std::_Exit(EXIT_FAILURE);
        }
    }
    for (auto& r : running) {
        // All threads have finished by now; the lowest-numbered one that threw decides which
        // exception leaves.
        r.get();
    }
}

std::vector<Seen> Reduce(const std::vector<CustomDetection>& detections) {
    std::vector<Seen> out;
    out.reserve(detections.size());
    for (const auto& d : detections) {
        out.push_back({d.classId, d.box, d.confidence});
    }
    return out;
}

std::string Invalid(const std::vector<CustomDetection>& detections, cv::Size frame, float threshold) {
    const cv::Rect image(0, 0, frame.width, frame.height);
    for (const auto& d : detections) {
        std::ostringstream why;
        if (d.classId != 0 && d.classId != 2) {
            why << "class " << d.classId;
        } else if (!(d.confidence >= threshold && d.confidence <= 1.0f)) {
            // The range test is negated as a whole so that a NaN confidence, which fails every
            // comparison, ends up here too.
            why << "confidence " << d.confidence;
        } else if (d.box.empty() || (d.box & image) != d.box) {
            // Clipping to the image must leave the box unchanged: x = 300 with width 40 in a 320
            // wide frame would shrink to width 20.
            why << "box " << d.box << " in a " << frame << " frame";
        }
        if (!why.str().empty()) {
            return why.str();
        }
    }
    return {};
}

}  // namespace stress
