// The speedtest-cli adapter against the real library, talking to the fake
// service of tests/fakes on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/measurement.h"
#include "fakes/fake_service.h"
#include "python/interpreter.h"
#include "python/speedtest_engine.h"
#include "python/test_support.h"

using velomark::ConfigRetrievalError;
using velomark::ErrorLink;
using velomark::PythonError;
using velomark::ServerRecordPtr;
using velomark::testing::FakeSpeedtestService;
namespace py = velomark::py;

namespace {

// Value a record's latency and results().ping take when no probe answered. The dead-server case
// compares against it exactly, and a live server must stay below it.
constexpr double kPenaltyLatency = 1800000.0;  // no probe answered

// A fake service with the library pointed at it. The proxy is read from
// os.environ each time a client is made, so services can follow one another.
class WithService {
public:
    // Starts the service first, then copies its proxy settings into the interpreter's os.environ.
    // An empty value unsets the variable instead of setting it to an empty string. The engine is
    // made only afterwards, so the clients it creates read this service's proxy.
    explicit WithService(std::vector<std::string> flags) : service_(std::move(flags)) {
        for (const auto& [name, value] : service_.proxy_environment()) {
            if (value.empty()) {
                py::unset_environment_variable(name);
            } else {
                py::set_environment_variable(name, value);
            }
        }
        engine_ = py::make_speedtest_engine();
    }
    FakeSpeedtestService& service() { return service_; }
    velomark::MeasurementEngine& engine() { return *engine_; }

private:
    // Declared before engine_, so the service exists before the constructor body reads its proxy
    // settings, and it outlives the engine on destruction.
    FakeSpeedtestService service_;
    std::shared_ptr<velomark::MeasurementEngine> engine_;
};

// Keeps both the group order and the order within each group, so a whole grouping can be compared
// in one EXPECT_EQ. An empty group stays as an empty inner vector.
std::vector<std::vector<std::string>> ids_of(const std::vector<std::vector<ServerRecordPtr>>& groups) {
    std::vector<std::vector<std::string>> ids;
    for (const auto& group : groups) {
        ids.emplace_back();
        for (const auto& record : group) ids.back().push_back(record->id());
    }
    return ids;
}

// Linear search across every group that returns the first record with that id, or nullptr if there
// is none. Most callers assume the id exists and dereference the result directly.
ServerRecordPtr find(const std::vector<std::vector<ServerRecordPtr>>& groups, const std::string& id) {
    for (const auto& group : groups)
        for (const auto& record : group)
            if (record->id() == id) return record;
    return nullptr;
}

// Drops order and duplicates, for checks where the order of probing is not fixed.
std::set<std::string> as_set(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

TEST(SpeedtestEngine, ServersComeGroupedByDistanceInTheMappingsOrder) {
    // Ids are numbered from 1 in list order with these distances, so 2 and 3 share the 10 km
    // group: {1}=30, {2,3}=10, {4}=20.
    WithService with({"--servers", "30,10,10,20"});
    auto client = with.engine().create_client();
    auto groups = client->get_servers();
    // The mapping keeps the list's order of first appearance; nothing sorts it.
    EXPECT_EQ(ids_of(groups), (std::vector<std::vector<std::string>>{{"1"}, {"2", "3"}, {"4"}}));
    // Indexed by group, in the same first-appearance order as the groups, not sorted by distance.
    const double expected_km[] = {30, 10, 20};
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (const auto& record : groups[g]) {
            ASSERT_TRUE(record->d().has_value());
            EXPECT_NEAR(*record->d(), expected_km[g], 1e-6);
            EXPECT_EQ(record->latency(), std::nullopt);  // nothing probed yet
        }
    }
    ServerRecordPtr third = find(groups, "3");
    EXPECT_EQ(third->sponsor(), "Sponsor 3");
    EXPECT_EQ(third->name(), "City 3");
    EXPECT_EQ(third->country(), "Testland");
}

TEST(SpeedtestEngine, ProbingOneRecordStoresItsLatencyInThatVeryRecord) {
    WithService with({"--servers", "10,20,30", "--dead", "3"});
    auto client = with.engine().create_client();
    auto groups = client->get_servers();
    ServerRecordPtr second = find(groups, "2");  // the handle the window would keep
    ServerRecordPtr dead = find(groups, "3");
    ASSERT_TRUE(second && dead);

    // An explicit one-record list limits probing to that record. Only server 2 is contacted, and
    // record 1 keeps no latency.
    ServerRecordPtr best = client->get_best_server({second});
    EXPECT_EQ(best->id(), "2");
    ASSERT_TRUE(second->latency().has_value());
    EXPECT_GT(*second->latency(), 0.0);
    EXPECT_LT(*second->latency(), kPenaltyLatency);
    // The returned handle and the one taken from get_servers show the same latency, so the probe
    // wrote into the shared record.
    EXPECT_EQ(best->latency(), second->latency());
    EXPECT_EQ(with.service().servers_with("latency"), std::vector<std::string>{"2"});
    EXPECT_EQ(find(groups, "1")->latency(), std::nullopt);

    // A server that answers no probe still returns normally, with the penalty.
    client->get_best_server({dead});
    // The penalty reaches both the record and the client's results.
    EXPECT_EQ(dead->latency(), kPenaltyLatency);
    EXPECT_EQ(client->results().ping, kPenaltyLatency);
}

TEST(SpeedtestEngine, BestServerIsTheFastestOfTheFiveNearest) {
    // Nearest five: 2, 3 (10 km), 4 (20), 1 (30), 5 (45). Only 5 answers
    // quickly; 6 to 8 are as quick but farther away.
    WithService with({"--servers", "30,10,10,20,45,60,75,90", "--dead", "3", "--slow", "1=0.1", "--slow",
                      "2=0.1", "--slow", "4=0.1"});
    auto client = with.engine().create_client();
    // With no list, the client picks among the five nearest. Servers 1, 2 and 4 are slowed, 3 is
    // dead, so 5 wins although 6 to 8 would answer as fast.
    ServerRecordPtr best = client->get_best_server();
    EXPECT_EQ(best->id(), "5");
    // A set, because the probe order is not fixed. None of 6 to 8 appears, so nothing beyond the
    // five nearest was probed.
    EXPECT_EQ(as_set(with.service().servers_with("latency")), (std::set<std::string>{"1", "2", "4", "5"}));
    ASSERT_TRUE(best->latency().has_value());
    EXPECT_EQ(client->results().ping, *best->latency());
}

TEST(SpeedtestEngine, DownloadAndUploadReportBitsPerSecondAndResultsHoldThem) {
    // No flags: the default service.
    WithService with({});
    auto client = with.engine().create_client();
    ServerRecordPtr best = client->get_best_server();
    // The best server must be chosen first, because the transfers go to it.
    const double down = client->download();
    const double up = client->upload();
    EXPECT_GT(down, 0.0);
    EXPECT_GT(up, 0.0);
    velomark::ResultMapping results = client->results();
    EXPECT_EQ(results.download, down);
    EXPECT_EQ(results.upload, up);
    EXPECT_EQ(results.ping, *best->latency());
    // The transfers went to the chosen server.
    EXPECT_EQ(with.service().servers_with("download"), std::vector<std::string>{best->id()});
    EXPECT_EQ(with.service().servers_with("upload"), std::vector<std::string>{best->id()});
}

TEST(SpeedtestEngine, NoConfigurationIsAConfigRetrievalError) {
    // Without a configuration, create_client itself throws. The library's exception type, message
    // and traceback all carry over into the C++ error.
    WithService with({"--no-config"});
    try {
        with.engine().create_client();
        FAIL() << "a client was made without a configuration";
    } catch (const ConfigRetrievalError& e) {
        EXPECT_EQ(e.type_name(), "speedtest.ConfigRetrievalError");
        EXPECT_EQ(e.message(), "HTTP Error 503: Service Unavailable");
        EXPECT_NE(e.error().stack.find("speedtest.py"), std::string::npos) << e.error().stack;
        EXPECT_NE(e.error().stack.find("in get_config"), std::string::npos) << e.error().stack;
    }
}

TEST(SpeedtestEngine, NoServerListGivesNoServersAndThenAContextChain) {
    // A missing server list is not an error for get_servers, which returns no groups. The failure
    // comes only when a best server is wanted.
    WithService with({"--no-servers"});
    auto client = with.engine().create_client();
    EXPECT_TRUE(client->get_servers().empty());
    try {
        client->get_best_server();
        FAIL() << "a best server was found without servers";
    } catch (const ConfigRetrievalError&) {
        FAIL() << "the configuration was there";
    } catch (const PythonError& e) {
        // The chain starts with the original IndexError. Then comes the library's failure, raised
        // while that error was being handled, so it is linked as implicit context rather than an
        // explicit cause.
        ASSERT_EQ(e.chain().size(), 2u);
        const ErrorLink& first = e.chain()[0];
        const ErrorLink& second = e.chain()[1];
        EXPECT_EQ(first.type_name, "IndexError");
        EXPECT_EQ(first.message, "list index out of range");
        EXPECT_EQ(first.from, ErrorLink::From::Start);
        EXPECT_EQ(second.type_name, "speedtest.SpeedtestBestServerFailure");
        EXPECT_EQ(second.message, "Unable to connect to servers to test latency.");
        EXPECT_EQ(second.from, ErrorLink::From::Context);
        for (const ErrorLink& link : e.chain()) {
            // rfind at position 0 is a starts-with check: every link's stack begins with the
            // traceback header.
            EXPECT_EQ(link.stack.rfind("Traceback (most recent call last):\n", 0), 0u) << link.stack;
            EXPECT_NE(link.stack.find("speedtest.py\", line "), std::string::npos) << link.stack;
            EXPECT_NE(link.stack.find(", in get_best_server\n"), std::string::npos) << link.stack;
        }
    }
}

TEST(SpeedtestEngine, AMissingTextOfARecordIsTheLibrarysKeyError) {
    // Server 2 comes without a sponsor. get_servers still succeeds; the KeyError is raised only
    // when that field is read.
    WithService with({"--servers", "10,20", "--omit", "2=sponsor"});
    auto client = with.engine().create_client();
    auto groups = client->get_servers();
    EXPECT_EQ(find(groups, "1")->sponsor(), "Sponsor 1");
    try {
        find(groups, "2")->sponsor();
        FAIL() << "no error for a missing sponsor";
    } catch (const PythonError& e) {
        EXPECT_EQ(e.type_name(), "KeyError");
        // The message is the quoted key, as str() of a KeyError gives it.
        EXPECT_EQ(e.message(), "'sponsor'");
    }
}

// Workers, each with its own client, running whole tests at once: the
// transfers' Python threads need the GIL between the callers' own calls.
TEST(SpeedtestEngine, SeveralWorkersWithTheirOwnClientsFinishTogether) {
    // One service is shared by all workers; each worker makes its own client.
    WithService with({});
    constexpr int kWorkers = 3;
    std::vector<velomark::ResultMapping> results(kWorkers);
    // Wraps the whole run, so a deadlock between the workers ends the binary with a message
    // instead of hanging.
    velomark::testing::expect_finishes("three simultaneous tests", [&] {
        std::vector<std::thread> workers;
        for (int i = 0; i < kWorkers; ++i) {
            // i is captured by value, and each worker writes only its own slot of results, so no
            // lock is needed.
            workers.emplace_back([&, i] {
                try {
                    auto client = with.engine().create_client();
                    client->get_best_server();
                    client->download();
                    client->upload();
                    results[i] = client->results();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "worker " << i << ": " << e.what();
                }
            });
        }
        for (auto& worker : workers) worker.join();
    });
    for (const auto& result : results) {
        EXPECT_GT(result.download, 0.0);
        EXPECT_GT(result.upload, 0.0);
        EXPECT_GT(result.ping, 0.0);
    }
}

}  // namespace
