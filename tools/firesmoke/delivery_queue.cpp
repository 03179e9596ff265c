/*
 * Hands messages from producers to a sender through one mutex-guarded deque whose front is the
 * oldest. Push and Requeue both trim from the front, so the newest messages survive however the
 * bound is reached, and Pop returns false at once when nothing is queued.
 */
#include "delivery_queue.h"

namespace firesmoke::cli {

size_t DeliveryQueue::Push(OutgoingMessage message) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t dropped = 0;
    while (items_.size() >= limit_) {
        items_.pop_front();
        ++dropped;
    }
    items_.push_back(std::move(message));
    dropped_ += dropped;
    return dropped;
}

void DeliveryQueue::Requeue(std::vector<OutgoingMessage> messages) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Walking the batch backwards while pushing to the front keeps its order: A, B returned ahead
    // of C gives A, B, C.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        items_.push_front(std::move(*it));
    }
    while (items_.size() > limit_) {
        items_.pop_front();
        ++dropped_;
    }
}

bool DeliveryQueue::Pop(OutgoingMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) {
        return false;
    }
    message = std::move(items_.front());
    items_.pop_front();
    return true;
}

size_t DeliveryQueue::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

size_t DeliveryQueue::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

}  // namespace firesmoke::cli
