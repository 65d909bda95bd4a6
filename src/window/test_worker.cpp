// The test worker: one complete measurement, spoken step by step. It never
// touches a control; the gauge, the result and the end of the test reach the
// window through the call-after queue.
#include <optional>
#include <string>
#include <vector>

#include "core/number_text.h"
#include "window/window_core.h"

namespace velomark {
namespace {

// Text for the spoken server announcement: the sponsor, then the name after "in", then the
// country.
std::string server_information(const ServerRecord& server) {
    std::string sponsor = server.sponsor();
    std::string name = server.name();
    std::string country = server.country();
    return sponsor + " in " + name + ", " + country;
}

}  // namespace

// Runs on the worker thread with the label read from the selector at the moment of the click.
void WindowCore::RunSpeedTest(std::optional<std::string> choice_label) {
    try {
        auto speed_test = services_.engine->create_client();
        post_gauge(0);
        speak("Initializing Velomark.");
        post_gauge(10);
        const double start_time = services_.clock();

        ServerRecordPtr selected_server;
        // The label is the key that fetch_and_list_servers stored the server under; a label with
        // no entry falls through to the automatic choice.
        if (choice_label) {
            auto found = server_ids.find(*choice_label);
            if (found != server_ids.end()) selected_server = found->second;
        }
        std::string server_info;
        std::string distance_info;
        if (selected_server) {
            // A one-server list makes the engine probe only the chosen server, as the fetch worker
            // does for each entry.
            speed_test->get_best_server(std::vector<ServerRecordPtr>{selected_server});
            server_info = server_information(*selected_server);
            const std::optional<double> d = selected_server->d();
            // Distance rounded to two places: 12.346 km is spoken as 12.35.
            const std::string server_distance = d ? shortest_text(round_to(*d, 2)) : "unavailable";
            distance_info = "approximately around " + server_distance + " kilometers away from you.";
        } else {
            speak(choice_label ? "Selected server not found, choosing the best server automatically."
                               : "No server selected, choosing the best server automatically.");
            // Without an argument the engine chooses among all servers itself.
            ServerRecordPtr best_server = speed_test->get_best_server();
            server_info = server_information(*best_server);
            const std::optional<double> d = best_server->d();
            // Unlike the branch above, a missing distance here gives a sentence of its own instead
            // of a number.
            distance_info = d ? "approximately around " + shortest_text(round_to(*d, 2)) +
                                    " kilometers away from you. "
                              : "The distance is currently unavailable.";
        }
        speak("Selected server: " + server_info + ", " + distance_info + ".");
        post_gauge(20);

        speak("Testing download speed.");
        // Each transfer is timed alone around its own call; the total below runs from before
        // server selection to after the upload.
        const double download_time = services_.clock();
        speed_test->download();
        const double end_download_time = services_.clock();
        const double download_duration = end_download_time - download_time;
        speak("download Velomark completed... ");
        post_gauge(60);

        speak("Testing upload speed.");
        const double upload_time = services_.clock();
        speed_test->upload();
        const double end_upload_time = services_.clock();
        const double upload_duration = end_upload_time - upload_time;
        post_gauge(100);

        const double end_time = services_.clock();
        const double test_duration = end_time - start_time;

        const ResultMapping results = speed_test->results();
        // The raw figures are divided by 1024 twice: 52,428,800 gives 50.0 before formatting.
        const double download_speed = results.download / 1024 / 1024;
        const double upload_speed = results.upload / 1024 / 1024;
        const double ping = results.ping;

        const std::string result_str =
            "Download: " + two_decimals_text(download_speed) +
            " 'megabits per second, Upload: " + two_decimals_text(upload_speed) +
            " 'megabits per second, Ping: " + shortest_text(ping) + " milliseconds. " +
            "Download Test Duration: " + two_decimals_text(download_duration) +
            " seconds. Upload Test Duration: " + two_decimals_text(upload_duration) +
            " seconds, And the total Test Duration took : " + two_decimals_text(test_duration) +
            " seconds. ";
        // The result is posted before the reset below; the queue runs calls in posting order, so
        // the lists are filled before the window leaves the test state.
        post([result_str](WindowOps& window) { window.UpdateResults(result_str); });
        speak("Test completed: " + result_str +
              "... Thank you for using Velomark by Orvandel. Press Ctrl+T to test again. ");
        post([](WindowOps& window) { window.ResetTestState(); });
    } catch (...) {
        // Any failure, from choosing a server to reading the results, ends here, and neither the
        // result nor the reset is posted from this path.
        handle_error(std::current_exception());
    }
}

}  // namespace velomark
