// Publishes `firesmoke watch` events to an MQTT broker (libmosquitto) from its own
// thread. Producers only queue; a broker that is down or slow never blocks them.
#ifndef FIRESMOKE_MQTT_PUBLISHER_H
#define FIRESMOKE_MQTT_PUBLISHER_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery_queue.h"
#include "watch_config.h"

struct mosquitto;

namespace firesmoke::cli {

using LogFunction = std::function<void(const std::string&)>;

class MqttPublisher {
public:
    /// Starts the thread that connects (and reconnects) to the broker. Messages wait in
    /// a queue of @p queueLimit; when it is full the oldest are dropped and counted.
    MqttPublisher(const MqttConfig& config, size_t queueLimit, LogFunction log);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    /// Queues a QoS 1 message; it counts as delivered when the broker acknowledged it.
    /// A message that was sent but not acknowledged when the connection broke is sent again.
    void Publish(std::string topic, std::string payload, bool retain);

    /// Delivers what is queued for up to @p flushS seconds, then disconnects and joins.
    void Stop(double flushS);

    size_t Dropped() const { return queue_.Dropped(); }
    size_t Waiting() const { return queue_.Size(); }
    bool Connected() const { return connected_; }

private:
    struct InFlight {
        int mid;
        OutgoingMessage message;
    };
    void Run();
    void LoseConnection(const std::string& why);
    static void OnConnect(mosquitto* client, void* self, int rc);
    static void OnDisconnect(mosquitto* client, void* self, int rc);
    static void OnPublish(mosquitto* client, void* self, int mid);

    MqttConfig config_;
    LogFunction log_;
    DeliveryQueue queue_;
    mosquitto* client_ = nullptr;
    std::vector<InFlight> inFlight_;  // only touched by the publisher thread
    bool socketOpen_ = false;
    std::atomic<bool> connected_{false};
    size_t droppedLogged_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    double flushS_ = 0.0;
    std::thread thread_;
};

}  // namespace firesmoke::cli

#endif  // FIRESMOKE_MQTT_PUBLISHER_H
