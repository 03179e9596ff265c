/*
 * Posts queued JSON documents to one URL from a single worker thread, so callers of Post do not
 * wait for the network. Run takes one message at a time, passes it to Send and, on failure, puts
 * it back and waits before the next try. mutex_ guards the stop flag and the flush time, which
 * Stop sets before it wakes and joins the worker.
 */
#include "webhook_poster.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "cli_error.h"

namespace firesmoke::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Without a write function libcurl prints the response body to standard output, where it would mix
// with the event lines. Returning less than size * count would count as a failed transfer.
size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

WebhookPoster::WebhookPoster(const WebhookConfig& config, size_t queueLimit, LogFunction log)
    : config_(config), log_(std::move(log)), queue_(queueLimit) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        throw CliError("cannot initialise libcurl for the webhook");
    }
    // Started last, once libcurl is initialised: if the constructor throws above, there is no
    // thread to join.
    thread_ = std::thread([this] { Run(); });
}

WebhookPoster::~WebhookPoster() {
    Stop(0.0);
    curl_global_cleanup();
}

void WebhookPoster::Post(std::string json) {
    queue_.Push(OutgoingMessage{std::string(), std::move(json), false});
    wake_.notify_all();
}

void WebhookPoster::Stop(double flushS) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first call's flush time stands; the destructor's Stop(0.0) after an earlier Stop
        // changes nothing.
        if (!stop_) {
            stop_ = true;
            flushS_ = flushS;
        }
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string WebhookPoster::Send(void* handle, const std::string& body) {
    CURL* curl = static_cast<CURL*>(handle);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, config_.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so body must stay alive until curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::lround(config_.timeoutS * 1000.0)));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        return curl_easy_strerror(rc);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
        return "HTTP status " + std::to_string(status);
    }
    return std::string();
}

void WebhookPoster::Run() {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        log_("webhook: cannot create a libcurl handle; events are not posted");
        return;
    }
    double retryS = 0.25;
    bool failing = false;
    Clock::time_point deadline = Clock::time_point::max();
    size_t droppedLogged = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The end time is fixed once, when stop_ is first seen; computing it on every pass
            // would keep moving it forward.
            if (stop_ && deadline == Clock::time_point::max()) {
                deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(flushS_));
            }
            if (stop_ && (Clock::now() >= deadline || queue_.Size() == 0)) {
                break;
            }
            if (!stop_ && queue_.Size() == 0) {
                // Post notifies without holding mutex_, so its wake can fall between the size test
                // and this wait. The 200 ms limit bounds the delay that causes.
                wake_.wait_for(lock, std::chrono::milliseconds(200));
                continue;
            }
        }
        const size_t dropped = queue_.Dropped();
        if (dropped != droppedLogged) {
            log_("webhook: the queue is full: dropped " + std::to_string(dropped - droppedLogged) +
                 " oldest events (" + std::to_string(dropped) + " in all)");
            droppedLogged = dropped;
        }
        OutgoingMessage message;
        if (!queue_.Pop(message)) {
            continue;
        }
        const std::string error = Send(curl, message.payload);
        if (error.empty()) {
            if (failing) {
                log_("webhook: delivering again to " + config_.url);
            }
            failing = false;
            retryS = 0.25;
            continue;
        }
        queue_.Requeue({std::move(message)});
        if (!failing) {
            log_("webhook: cannot post to " + config_.url + " (" + error + "); retrying, events are queued");
            failing = true;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // Only stop_ ends this pause early; new events do not. The delays run 0.25, 0.5, 1, 2, 4,
        // 8, then 10 s, until a success resets them.
        wake_.wait_for(lock, std::chrono::duration<double>(retryS), [this] { return stop_; });
        retryS = std::min(retryS * 2.0, 10.0);
    }
    if (queue_.Size() > 0) {
        log_("webhook: " + std::to_string(queue_.Size()) + " events not delivered at exit");
    }
    curl_easy_cleanup(curl);
}

}  // namespace firesmoke::cli
