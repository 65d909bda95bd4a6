/*
 * Adapts the speedtest module's Speedtest object to the program's measurement interfaces.
 * make_speedtest_engine imports the module up front, create_client builds one Speedtest instance
 * owned through a PyRef, and each client method takes the GIL via with_gil only for its own call,
 * so Python errors leave as converted C++ errors. Server records remain handles on the library's
 * own dicts and are read key by key under the GIL.
 */
#include "python/speedtest_engine.h"

#include <stdexcept>
#include <utility>

#include "python/gil.h"
#include "python/interpreter.h"
#include "python/server_record.h"

namespace pyb = pybind11;

namespace velomark::py {

std::string PyServerRecord::text(const char* key) const {
    return with_gil([&] {
        // Indexing, not .get(): a missing key is the library's KeyError.
        pyb::object value = record_.get()[pyb::str(key)];
        // str() accepts any value, so a numeric field such as an id of 1234 comes back as the text
        // "1234".
        return pyb::str(value).cast<std::string>();
    });
}

std::optional<double> PyServerRecord::number(const char* key) const {
    return with_gil([&]() -> std::optional<double> {
        pyb::object record = record_.get();
        pyb::str name(key);
        // Unlike text(), a missing key yields an empty optional instead of a KeyError.
        if (!record.contains(name)) return std::nullopt;
        // float() also accepts numeric strings, so a stored "12.5" reads as 12.5.
        return pyb::float_(record[name]).cast<double>();
    });
}

ServerRecordPtr make_server_record(pyb::object record) {
    return std::make_shared<PyServerRecord>(PyRef(std::move(record)));
}

namespace {

class SpeedtestClient final : public MeasurementClient {
public:
    explicit SpeedtestClient(PyRef speedtest) : speedtest_(std::move(speedtest)) {}

    std::vector<std::vector<ServerRecordPtr>> get_servers() override {
        return with_gil([&] {
            pyb::dict mapping = speedtest_.get().attr("get_servers")();
            std::vector<std::vector<ServerRecordPtr>> groups;
            groups.reserve(mapping.size());
            // Each value of the returned dict becomes one group, in dict iteration order; the keys
            // themselves are dropped.
            for (auto item : mapping) {
                std::vector<ServerRecordPtr> group;
                for (pyb::handle record : item.second) {
                    group.push_back(make_server_record(pyb::reinterpret_borrow<pyb::object>(record)));
                }
                groups.push_back(std::move(group));
            }
            return groups;
        });
    }

    ServerRecordPtr get_best_server(const std::vector<ServerRecordPtr>& servers) override {
        return with_gil([&] {
            // A new list of the very dicts the caller holds, so the latency
            // the probe stores lands in them.
            pyb::list records;
            for (const ServerRecordPtr& server : servers) {
                // Only records made by this layer carry a dict to hand back; any other
                // ServerRecord implementation is refused before Python is called.
                auto* own = dynamic_cast<const PyServerRecord*>(server.get());
                if (own == nullptr) {
                    throw std::invalid_argument("get_best_server: not a record of the measurement library");
                }
                records.append(own->object());
            }
            return make_server_record(speedtest_.get().attr("get_best_server")(records));
        });
    }

    ServerRecordPtr get_best_server() override {
        return with_gil([&] { return make_server_record(speedtest_.get().attr("get_best_server")()); });
    }

    double download() override {
        return with_gil([&] { return pyb::float_(speedtest_.get().attr("download")()).cast<double>(); });
    }

    double upload() override {
        return with_gil([&] { return pyb::float_(speedtest_.get().attr("upload")()).cast<double>(); });
    }

    ResultMapping results() override {
        return with_gil([&] {
            // Any of the three keys missing raises KeyError, which with_gil turns into a
            // PythonError.
            pyb::object mapping = speedtest_.get().attr("results").attr("dict")();
            ResultMapping result;
            result.download = pyb::float_(mapping["download"]).cast<double>();
            result.upload = pyb::float_(mapping["upload"]).cast<double>();
            result.ping = pyb::float_(mapping["ping"]).cast<double>();
            return result;
        });
    }

private:
    PyRef speedtest_;
};

class SpeedtestEngine final : public MeasurementEngine {
public:
    std::unique_ptr<MeasurementClient> create_client() override {
        return with_gil([] {
            pyb::object speedtest = kept_module("speedtest").attr("Speedtest")();
            return std::unique_ptr<MeasurementClient>(new SpeedtestClient(PyRef(std::move(speedtest))));
        });
    }
};

}  // namespace

std::shared_ptr<MeasurementEngine> make_speedtest_engine() {
    // Importing here makes a missing library fail when the engine is made, not at the first
    // client.
    import_module("speedtest");
    return std::make_shared<SpeedtestEngine>();
}

}  // namespace velomark::py
