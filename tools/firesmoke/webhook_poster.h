// POSTs `firesmoke watch` events as JSON to a webhook URL (libcurl) from its own
// thread, through a bounded queue; a receiver that is down is retried with backoff.
#ifndef FIRESMOKE_WEBHOOK_POSTER_H
#define FIRESMOKE_WEBHOOK_POSTER_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "delivery_queue.h"
#include "mqtt_publisher.h"
#include "watch_config.h"

namespace firesmoke::cli {

class WebhookPoster {
public:
    WebhookPoster(const WebhookConfig& config, size_t queueLimit, LogFunction log);
    ~WebhookPoster();
    WebhookPoster(const WebhookPoster&) = delete;
    WebhookPoster& operator=(const WebhookPoster&) = delete;

    /// Queues one JSON document.
    void Post(std::string json);

    /// Delivers what is queued for up to @p flushS seconds, then joins.
    void Stop(double flushS);

    size_t Dropped() const { return queue_.Dropped(); }

private:
    void Run();
    /// Empty on success (HTTP 2xx), else the cause.
    std::string Send(void* curl, const std::string& body);

    WebhookConfig config_;
    LogFunction log_;
    DeliveryQueue queue_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    double flushS_ = 0.0;
    std::thread thread_;
};

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_WEBHOOK_POSTER_H
