#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velomark {

// One server as the measurement library keeps it. The handle refers to the
// library's own record, so a latency that a probe stores lands in the very
// record that the window keeps and later hands back for a test.
// Implementations must be safe to copy and destroy on any thread.
class ServerRecord {
public:
    virtual ~ServerRecord() = default;
    // Texts; a missing key raises an error (the library's KeyError).
    virtual std::string sponsor() const = 0;
    virtual std::string name() const = 0;
    virtual std::string country() const = 0;
    virtual std::string id() const = 0;
    // Numbers that may be absent.
    virtual std::optional<double> d() const = 0;
    virtual std::optional<double> latency() const = 0;
};
using ServerRecordPtr = std::shared_ptr<ServerRecord>;

// The library's summary of a finished test (results.dict()).
struct ResultMapping {
    double download = 0;  // bits per second
    double upload = 0;    // bits per second
    double ping = 0;      // milliseconds
};

// One Speedtest object: made anew for every test and every fetch, used by one
// thread only. Every call may block on the network; every failure is thrown.
class MeasurementClient {
public:
    virtual ~MeasurementClient() = default;
    // The mapping from distance to server lists, its groups in the mapping's order.
    virtual std::vector<std::vector<ServerRecordPtr>> get_servers() = 0;
    // Probes exactly the given servers and makes the fastest the test server.
    virtual ServerRecordPtr get_best_server(const std::vector<ServerRecordPtr>& servers) = 0;
    // Probes the nearest servers and makes the fastest the test server.
    virtual ServerRecordPtr get_best_server() = 0;
    virtual double download() = 0;
    virtual double upload() = 0;
    virtual ResultMapping results() = 0;
};

// Makes measurement clients (Speedtest()); creating one downloads the client
// configuration and throws ConfigRetrievalError when that fails.
class MeasurementEngine {
public:
    virtual ~MeasurementEngine() = default;
    virtual std::unique_ptr<MeasurementClient> create_client() = 0;
};

}  // namespace velomark
