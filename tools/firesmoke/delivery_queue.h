// The bounded queue in front of a delivery (MQTT broker, webhook) that may be down:
// producers never wait; when it is full the oldest message is dropped and counted.
#ifndef FIRESMOKE_DELIVERY_QUEUE_H
#define FIRESMOKE_DELIVERY_QUEUE_H

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace firesmoke::cli {

struct OutgoingMessage {
    std::string topic;  ///< MQTT topic; unused by the webhook
    std::string payload;
    bool retain = false;
};

class DeliveryQueue {
public:
    explicit DeliveryQueue(size_t limit) : limit_(limit == 0 ? 1 : limit) {}

    /// Appends @p message; returns how many old messages were dropped to make room (0 or 1).
    size_t Push(OutgoingMessage message);

    /// Puts messages that were taken but not delivered back in front, in their order;
    /// when that overflows the bound, the oldest are dropped.
    void Requeue(std::vector<OutgoingMessage> messages);

    bool Pop(OutgoingMessage& message);
    size_t Size() const;
    /// Messages dropped so far.
    size_t Dropped() const;

private:
    size_t limit_;
    mutable std::mutex mutex_;
    std::deque<OutgoingMessage> items_;
    size_t dropped_ = 0;
};

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_DELIVERY_QUEUE_H
