// The fetch worker: fills the server selector with every server of the
// service, probed one after another, and records each under its label.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/number_text.h"
#include "window/window_core.h"

namespace velomark {
namespace {

double required(const std::optional<double>& value, const char* key) {
    if (!value) throw std::out_of_range(std::string("server record has no '") + key + "'");
    return *value;
}

}  // namespace

std::string server_entry_label(const ServerRecord& server) {
    const std::string ping = shortest_text(round_to(required(server.latency(), "latency"), 1));
    const std::string distance_km = whole_number_text(required(server.d(), "d"));
    return server.sponsor() + " - " + server.name() + " (" + server.country() + ") [ID: " +
           server.id() + ", " + distance_km + " km, Ping: " + ping + " ms]";
}

void WindowCore::fetch_and_list_servers() {
    if (is_test_running.exchange(true, std::memory_order_acquire)) {
        speak("Test is running, please wait.");
        return;
    }
    try {
        auto speed_test = services_.engine->create_client();
        speak("Fetching server list, please wait...");
        const auto servers = speed_test->get_servers();
        std::vector<std::string> choices;
        for (const auto& server_group : servers) {
            for (const auto& server : server_group) {
                speed_test->get_best_server(std::vector<ServerRecordPtr>{server});
                std::string choice = server_entry_label(*server);
                server_ids[choice] = server;
                choices.push_back(std::move(choice));
            }
        }
        post([choices = std::move(choices)](WindowOps& window) { window.SetServerChoices(choices); });
        // After the last write to server_ids: whoever takes the flag next sees every entry.
        is_test_running.store(false, std::memory_order_release);
        speak("Server list fetched successfully, please select a server to test with.");
    } catch (const ConfigRetrievalError&) {
        try {
            speak("It seems that you are not connected to the internet, please check your "
                  "internet connection and try again.");
        } catch (...) {
            // The flag must come free even when the speech fails.
        }
        post([](WindowOps& window) { window.ResetTestState(); });
    } catch (...) {
        handle_error(std::current_exception());
    }
}

}  // namespace velomark
