/*
 * Delivers messages to an MQTT broker from one background thread, which handles the connection.
 * Publish only queues a message and wakes that thread; Run connects, moves messages from queue_ to
 * inFlight_ as it sends them, and calls mosquitto_loop, from which the callbacks run. An
 * acknowledged message leaves inFlight_, and LoseConnection puts the others back in queue_.
 * inFlight_ needs no lock, since only that thread touches it while it runs.
 */
#include "mqtt_publisher.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>

#include "cli_error.h"

namespace firesmoke::cli {

namespace {

using Clock = std::chrono::steady_clock;
// Caps the messages sent but not yet acknowledged; the rest wait in queue_.
constexpr size_t kMaxInFlight = 20;
// Also roughly the longest a new message waits while connected, as wake_ does not interrupt
// mosquitto_loop.
constexpr int kLoopTimeoutMs = 20;

}  // namespace

MqttPublisher::MqttPublisher(const MqttConfig& config, size_t queueLimit, LogFunction log)
    : config_(config), log_(std::move(log)), queue_(queueLimit) {
    mosquitto_lib_init();
    // Passing this makes the library hand it back to the static callbacks as self.
    client_ = mosquitto_new(config_.clientId.c_str(), true, this);
    if (client_ == nullptr) {
        // The destructor does not run when the constructor throws, so the library is released
        // here.
        mosquitto_lib_cleanup();
        throw CliError("cannot create the MQTT client (client_id '" + config_.clientId + "')");
    }
    if (!config_.username.empty()) {
        mosquitto_username_pw_set(client_, config_.username.c_str(),
                                  config_.password.empty() ? nullptr : config_.password.c_str());
    }
    mosquitto_connect_callback_set(client_, &MqttPublisher::OnConnect);
    mosquitto_disconnect_callback_set(client_, &MqttPublisher::OnDisconnect);
    mosquitto_publish_callback_set(client_, &MqttPublisher::OnPublish);
    // Started last, because Run uses client_ and its callbacks at once.
    thread_ = std::thread([this] { Run(); });
}

MqttPublisher::~MqttPublisher() {
    // Joins the thread before client_ is destroyed under it. After an earlier Stop this only
    // joins; otherwise the zero flush time ends Run without sending what is queued.
    Stop(0.0);
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
}

void MqttPublisher::Publish(std::string topic, std::string payload, bool retain) {
    queue_.Push(OutgoingMessage{std::move(topic), std::move(payload), retain});
    wake_.notify_all();
}

// The first call sets the flush time, and later calls cannot change it. Blocks until Run has
// returned.
void MqttPublisher::Stop(double flushS) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) {
            // Already stopping or stopped: only join.
        } else {
            stop_ = true;
            flushS_ = flushS;
        }
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void MqttPublisher::OnConnect(mosquitto*, void* self, int rc) {
    auto* me = static_cast<MqttPublisher*>(self);
    if (rc == 0) {
        me->connected_ = true;
        me->log_("mqtt: connected to " + me->config_.host + ":" + std::to_string(me->config_.port) + ", " +
                 std::to_string(me->queue_.Size()) + " messages waiting");
    } else {
        me->log_("mqtt: the broker refused the connection: " + std::string(mosquitto_connack_string(rc)));
        mosquitto_disconnect(me->client_);
    }
}

void MqttPublisher::OnDisconnect(mosquitto*, void* self, int rc) {
    auto* me = static_cast<MqttPublisher*>(self);
    if (rc != 0) {
        me->LoseConnection("connection lost");
    } else {
        me->connected_ = false;
        me->socketOpen_ = false;
    }
}

// Messages go out with QoS 1, so this is called when the broker has acknowledged mid, not when the
// bytes were sent.
void MqttPublisher::OnPublish(mosquitto*, void* self, int mid) {
    auto* me = static_cast<MqttPublisher*>(self);
    auto& list = me->inFlight_;
    list.erase(std::remove_if(list.begin(), list.end(), [mid](const InFlight& f) { return f.mid == mid; }),
               list.end());
}

// A message whose acknowledgement was lost is sent again, so a subscriber may see it twice. The
// exchange on connected_ limits the log line to connections that had been accepted.
void MqttPublisher::LoseConnection(const std::string& why) {
    const bool wasUp = connected_.exchange(false);
    socketOpen_ = false;
    std::vector<OutgoingMessage> unacknowledged;
    for (InFlight& f : inFlight_) {
        unacknowledged.push_back(std::move(f.message));
    }
    inFlight_.clear();
    queue_.Requeue(std::move(unacknowledged));
    if (wasUp) {
        log_("mqtt: " + why + "; " + std::to_string(queue_.Size()) +
             " messages wait for the broker to come back");
    }
}

void MqttPublisher::Run() {
    double retryS = 0.25;
    Clock::time_point nextAttempt = Clock::now();
    Clock::time_point flushDeadline = Clock::time_point::max();
    bool reportedDown = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Turns flushS_ into a deadline once, on the first pass after Stop; time_point::max()
            // means that no stop was requested.
            if (stop_ && flushDeadline == Clock::time_point::max()) {
                flushDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(flushS_));
            }
        }
        const Clock::time_point now = Clock::now();
        // Ends at the deadline, or earlier once everything is sent and acknowledged.
        if (flushDeadline != Clock::time_point::max() &&
            (now >= flushDeadline || (queue_.Size() == 0 && inFlight_.empty()))) {
            break;
        }
        const size_t dropped = queue_.Dropped();
        if (dropped != droppedLogged_) {
            log_("mqtt: the queue is full: dropped " + std::to_string(dropped - droppedLogged_) +
                 " oldest messages (" + std::to_string(dropped) + " in all)");
            droppedLogged_ = dropped;
        }
        if (!socketOpen_) {
            if (now >= nextAttempt) {
                const int rc =
                    mosquitto_connect(client_, config_.host.c_str(), config_.port, config_.keepaliveS);
                if (rc == MOSQ_ERR_SUCCESS) {
                    socketOpen_ = true;
                    retryS = 0.25;
                    reportedDown = false;
                } else {
                    if (!reportedDown) {
                        log_("mqtt: cannot reach " + config_.host + ":" + std::to_string(config_.port) +
                             " (" + mosquitto_strerror(rc) + "); retrying, messages are queued");
                        reportedDown = true;
                    }
                    // Failed attempts in a row wait 0.25, 0.5, 1, 2, 4 and then 5 s each.
                    nextAttempt = now + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(retryS));
                    retryS = std::min(retryS * 2.0, 5.0);
                }
            }
            if (!socketOpen_) {
                std::unique_lock<std::mutex> lock(mutex_);
                // Publish and Stop cut this short; the time limit covers a notification that comes
                // just before the wait.
                wake_.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
        }
        // An open socket is not enough: connected_ is set only when the broker has accepted the
        // session.
        if (connected_) {
            OutgoingMessage message;
            while (inFlight_.size() < kMaxInFlight && queue_.Pop(message)) {
                int mid = 0;
                const int rc = mosquitto_publish(client_, &mid, message.topic.c_str(),
                                                 static_cast<int>(message.payload.size()),
                                                 message.payload.data(), 1, message.retain);
                if (rc != MOSQ_ERR_SUCCESS) {
                    queue_.Requeue({std::move(message)});
                    break;
                }
                inFlight_.push_back(InFlight{mid, std::move(message)});
            }
        }
        const int rc = mosquitto_loop(client_, kLoopTimeoutMs, 1);
        // If OnDisconnect has already handled the loss inside the loop call, socketOpen_ is false
        // and this is skipped.
        if (rc != MOSQ_ERR_SUCCESS && socketOpen_) {
            LoseConnection(std::string("connection lost (") + mosquitto_strerror(rc) + ")");
            nextAttempt = Clock::now() +
                          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(retryS));
        }
    }
    if (socketOpen_) {
        mosquitto_disconnect(client_);
        // One more pass lets the library write out the disconnect.
        mosquitto_loop(client_, kLoopTimeoutMs, 1);
        socketOpen_ = false;
        connected_ = false;
    }
    if (queue_.Size() + inFlight_.size() > 0) {
        log_("mqtt: " + std::to_string(queue_.Size() + inFlight_.size()) + " messages not delivered at exit");
    }
}

}  // namespace firesmoke::cli
