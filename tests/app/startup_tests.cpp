// The start-up sequence and the install offers with injected loaders, dialogs
// and shell: no toolkit, no interpreter, and never an installer.
#include <gtest/gtest.h>

#include <wx/defs.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/install_offer.h"
#include "app/startup.h"
#include "core/errors.h"

namespace velomark::app {
namespace {

// Wraps a single-link PythonImportError whose link starts the chain. The offers render it as
// "ModuleNotFoundError: No module named '<name>'" plus a newline, and is_load_failure counts it as
// a missing component.
std::exception_ptr missing_module(const std::string& name) {
    return std::make_exception_ptr(PythonImportError(
        {ErrorLink{ErrorLink::From::Start, "ModuleNotFoundError", "No module named '" + name + "'", ""}}));
}

// Builds a plain PythonError rather than an import error. is_load_failure rejects it, so
// run_startup lets it escape without an offer.
std::exception_ptr python_error(const std::string& type, const std::string& message) {
    return std::make_exception_ptr(PythonError({ErrorLink{ErrorLink::From::Start, type, message, ""}}));
}

// Everything an offer did, in order: "ask:<message>", "run:<command>",
// "confirm:<title>|<text>", "recheck", "failure:<message>".
struct RecordingUi {
    std::vector<std::string> events;
    // The answer that ask returns. The default No declines every offer, so a test that leaves it
    // unchanged sees only the question and a status of 0.
    int answer = wxID_NO;
    // What run_command reports back. 0 leads to a recheck; 1 and 137 are reported as bare exit
    // statuses; 127 adds the "could not find it" sentence; kCommandNotStarted gets its own text.
    int command_status = 0;
    // Counts how many dialog sets were asked for. The startup tests use it to show that the dialog
    // factory is called only when a component is missing.
    int uis_made = 0;

    // Each callback captures this, so the RecordingUi must outlive the OfferUi it returns.
    OfferUi make() {
        ++uis_made;
        OfferUi ui;
        ui.ask = [this](const std::string& message) {
            events.push_back("ask:" + message);
            return answer;
        };
        ui.run_command = [this](const std::string& command) {
            events.push_back("run:" + command);
            return command_status;
        };
        ui.confirm = [this](const InstallOffer& offer) {
            events.push_back("confirm:" + offer.confirmation_title + "|" + offer.confirmation_text);
        };
        ui.report_failure = [this](const std::string& message) { events.push_back("failure:" + message); };
        return ui;
    }
    // A recheck that logs itself and fails with `remaining`, if set.
    std::function<void()> recheck(std::exception_ptr remaining = nullptr) {
        return [this, remaining] {
            events.push_back("recheck");
            if (remaining) std::rethrow_exception(remaining);
        };
    }
};

TEST(InstallOfferTexts, EachOfferHasItsExactTexts) {
    struct Row {
        const InstallOffer* offer;
        const char* prefix;
        const char* command;
        const char* text;
        const char* title;
    };
    const Row rows[] = {
        {&kSpeedtestOffer,
         "Speedtest module is not installed.\nWould you like to install it now? (Requires pip)\n\nDescription:\n",
         "pip install speedtest-cli", "Speedtest module installed successfully, please restart the program.",
         "Speedtest Installed"},
        {&kPyperclipOffer,
         "pyperclip module is not installed.\nWould you like to install it now? (Requires pip)\n\nDescription:\n",
         "pip install pyperclip", "pyperclip module installed successfully, please restart the program.",
         "pyperclip Installed"},
        {&kSpeechOffer,
         "cytolk module is not installed.\nWould you like to install it now? (Requires pip)\n\nDescription:\n",
         "pip install cytolk", "cytolk module installed successfully, please restart the program.",
         "cytolk Installed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        // rfind(text, 0) == 0 is a starts-with test: every prefix must open with the component's
        // own name followed by " is not installed.".
        EXPECT_EQ(row.offer->prefix.rfind(row.offer->component + " is not installed.\n", 0), 0u);
        EXPECT_EQ(row.offer->prefix, row.prefix);
        EXPECT_EQ(row.offer->command, row.command);
        EXPECT_EQ(row.offer->confirmation_text, row.text);
        EXPECT_EQ(row.offer->confirmation_title, row.title);
    }
}

TEST(InstallOffer, MessageIsThePrefixFollowedDirectlyByTheErrorLine) {
    struct Row {
        const InstallOffer* offer;
        std::exception_ptr failure;
        std::string error_line;
    };
    const Row rows[] = {
        {&kSpeedtestOffer, missing_module("speedtest"), "ModuleNotFoundError: No module named 'speedtest'\n"},
        {&kPyperclipOffer, missing_module("pyperclip"), "ModuleNotFoundError: No module named 'pyperclip'\n"},
        {&kSpeechOffer,
         std::make_exception_ptr(LibraryLoadError("libspeechd.so.2: cannot open shared object file")),
         "velomark::LibraryLoadError: libspeechd.so.2: cannot open shared object file\n"},
    };
    // Each row runs with the default No answer, so the question is the only event and the status
    // is 0. The LibraryLoadError line carries the qualified type name, unlike the Python errors.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.offer->confirmation_title);
        RecordingUi ui;
        EXPECT_EQ(make_install_offer(*row.offer, row.failure, ui.recheck(), ui.make()), 0);
        ASSERT_EQ(ui.events.size(), 1u);
        EXPECT_EQ(ui.events[0], "ask:" + row.offer->prefix + row.error_line);
    }
}

TEST(InstallOffer, AChainedFailureShowsEveryErrorLineWithItsSeparator) {
    RecordingUi ui;
    // The second link comes From::Context. It is printed after the first with the "During handling
    // of the above exception" separator between them.
    const auto failure = std::make_exception_ptr(PythonImportError({
        ErrorLink{ErrorLink::From::Start, "OSError", "libfoo.so: cannot open shared object file", ""},
        ErrorLink{ErrorLink::From::Context, "ImportError", "speedtest needs libfoo", ""},
    }));
    make_install_offer(kSpeedtestOffer, failure, ui.recheck(), ui.make());
    ASSERT_EQ(ui.events.size(), 1u);
    EXPECT_EQ(ui.events[0], "ask:" + kSpeedtestOffer.prefix +
                                "OSError: libfoo.so: cannot open shared object file\n"
                                "\nDuring handling of the above exception, another exception occurred:\n\n"
                                "ImportError: speedtest needs libfoo\n");
}

TEST(InstallOffer, TheOutcomeDecidesBetweenConfirmationAndErrorBox) {
    const auto still_missing = missing_module("speedtest");
    const std::string failed_import = "ModuleNotFoundError: No module named 'speedtest'\n";
    struct Row {
        const char* what;
        int answer;
        int command_status;
        std::exception_ptr remaining;  // what the load throws when tried again
        std::vector<std::string> after_question;
        int exit_status;
    };
    // The default command of the speedtest offer, which every row that answers Yes expects to be
    // run first.
    const std::string run = "run:pip install speedtest-cli";
    // The opening shared by every failure text; each row appends only what the command or the
    // recheck produced.
    const std::string header = "failure:Speedtest module is still not installed.\n\n";
    // Only two outcomes return 0: a successful install that now loads, and any declined question
    // (No, Cancel, None). A nonzero command status goes straight to the failure and skips the
    // recheck. For example, 128 + 9 is printed plainly as 137.
    const Row rows[] = {
        {"installed and now loads", wxID_YES, 0, nullptr,
         {run, "recheck", "confirm:Speedtest Installed|Speedtest module installed successfully, please restart the program."},
         0},
        {"status 0 but still not loadable", wxID_YES, 0, still_missing,
         {run, "recheck",
          header + "The command \"pip install speedtest-cli\" ended without an error, but the component still "
                   "cannot be loaded:\n" + failed_import},
         1},
        {"status 0 but the module now fails otherwise", wxID_YES, 0, python_error("RuntimeError", "half installed"),
         {run, "recheck",
          header + "The command \"pip install speedtest-cli\" ended without an error, but the component still "
                   "cannot be loaded:\nRuntimeError: half installed\n"},
         1},
        {"installer refused", wxID_YES, 1, nullptr,
         {run, header + "The command \"pip install speedtest-cli\" ended with exit status 1."}, 1},
        {"no such command", wxID_YES, 127, nullptr,
         {run, header + "The command \"pip install speedtest-cli\" ended with exit status 127. "
                        "The shell could not find it."},
         1},
        {"installer killed", wxID_YES, 128 + 9, nullptr,
         {run, header + "The command \"pip install speedtest-cli\" ended with exit status 137."}, 1},
        {"no shell", wxID_YES, kCommandNotStarted, nullptr,
         {run, header + "The command \"pip install speedtest-cli\" could not be started."}, 1},
        {"No", wxID_NO, 0, nullptr, {}, 0},
        // What closing the dialog (Escape, the title bar) gives.
        {"closed", wxID_CANCEL, 0, nullptr, {}, 0},
        {"nothing", wxID_NONE, 0, nullptr, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RecordingUi ui;
        ui.answer = row.answer;
        ui.command_status = row.command_status;
        EXPECT_EQ(make_install_offer(kSpeedtestOffer, still_missing, ui.recheck(row.remaining), ui.make()),
                  row.exit_status);
        ASSERT_FALSE(ui.events.empty());
        // Whatever the outcome, the question comes first and carries the prefix followed directly
        // by the failed import line.
        EXPECT_EQ(ui.events[0], "ask:" + kSpeedtestOffer.prefix + failed_import);
        EXPECT_EQ(std::vector<std::string>(ui.events.begin() + 1, ui.events.end()), row.after_question);
    }
}

TEST(InstallOffer, EveryOfferNamesItsOwnCommandAndComponent) {
    for (const InstallOffer* offer : {&kSpeedtestOffer, &kPyperclipOffer, &kSpeechOffer}) {
        SCOPED_TRACE(offer->component);
        RecordingUi ui;
        ui.answer = wxID_YES;
        // The same RecordingUi serves both runs, with the answer still Yes. events.at(0) is
        // compared with itself, so only the events after the question are checked here.
        EXPECT_EQ(make_install_offer(*offer, missing_module("x"), ui.recheck(), ui.make()), 0);
        EXPECT_EQ(ui.events, (std::vector<std::string>{
                                 ui.events.at(0), "run:" + offer->command, "recheck",
                                 "confirm:" + offer->confirmation_title + "|" + offer->confirmation_text}));
        ui.events.clear();
        // Set after the events are cleared, so this second run takes the failure path with exit
        // status 1, and no recheck happens.
        ui.command_status = 1;
        EXPECT_EQ(make_install_offer(*offer, missing_module("x"), ui.recheck(), ui.make()), 1);
        EXPECT_EQ(ui.events.back(), "failure:" + offer->component + " is still not installed.\n\nThe command \"" +
                                        offer->command + "\" ended with exit status 1.");
    }
}

// The dialog itself fails here. The exception must leave make_install_offer before any command,
// recheck or box is reached.
TEST(InstallOffer, AnErrorOfTheDialogEscapes) {
    OfferUi ui;
    ui.ask = [](const std::string&) -> int { throw std::runtime_error("no display"); };
    ui.run_command = [](const std::string&) {
        ADD_FAILURE() << "no command after a failed dialog";
        return 0;
    };
    ui.confirm = [](const InstallOffer&) { ADD_FAILURE() << "no box after a failed dialog"; };
    ui.report_failure = [](const std::string&) { ADD_FAILURE() << "no box after a failed dialog"; };
    EXPECT_THROW(make_install_offer(
                     kSpeedtestOffer, missing_module("speedtest"), [] { ADD_FAILURE() << "no recheck"; }, ui),
                 std::runtime_error);
}

TEST(LoadFailure, OnlyAMissingComponentCounts) {
    struct Row {
        const char* what;
        std::exception_ptr error;
        bool load_failure;
    };
    // Of these rows, only a PythonImportError and a LibraryLoadError count as load failures. Other
    // Python errors, C++ exceptions and even a thrown int do not.
    const Row rows[] = {
        {"missing module", missing_module("speedtest"), true},
        {"library that can't be opened", std::make_exception_ptr(LibraryLoadError("libspeechd.so.2: nope")), true},
        {"error inside the module", python_error("RuntimeError", "boom"), false},
        {"syntax error in the module", python_error("SyntaxError", "invalid syntax"), false},
        {"no connection", std::make_exception_ptr(ConfigRetrievalError({ErrorLink{}})), false},
        {"C++ error", std::make_exception_ptr(std::runtime_error("x")), false},
        {"anything else", std::make_exception_ptr(42), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(is_load_failure(row.error), row.load_failure) << row.what;
    }
}

// Three checked components whose loads log their names and fail as told.
struct Sequence {
    std::vector<std::string> loaded;
    // A null entry means that component loads; a set entry is rethrown by that component's load on
    // every call, so rechecks also see it.
    std::exception_ptr failures[3];
    int mains = 0;
    RecordingUi ui;

    // The three components come in a fixed order: speedtest, pyperclip, speech. The name is copied
    // into each lambda, while failures and loaded are reached through this, so the Sequence must
    // outlive the list.
    std::vector<CheckedComponent> components() {
        const InstallOffer* offers[] = {&kSpeedtestOffer, &kPyperclipOffer, &kSpeechOffer};
        const char* names[] = {"speedtest", "pyperclip", "speech"};
        std::vector<CheckedComponent> list;
        for (int i = 0; i < 3; ++i) {
            list.push_back({[this, i, name = std::string(names[i])] {
                                loaded.push_back(name);
                                if (failures[i]) std::rethrow_exception(failures[i]);
                            },
                            offers[i]});
        }
        return list;
    }
    int run() {
        // The dialog factory is passed uncalled, so ui.uis_made shows whether run_startup built
        // any dialogs at all.
        return run_startup(components(), [this] { return ui.make(); }, [this] { ++mains; });
    }
};

TEST(Startup, EverythingLoadsInOrderThenMainRunsOnce) {
    Sequence s;
    EXPECT_EQ(s.run(), 0);
    EXPECT_EQ(s.loaded, (std::vector<std::string>{"speedtest", "pyperclip", "speech"}));
    EXPECT_EQ(s.mains, 1);
    EXPECT_EQ(s.ui.uis_made, 0) << "no toolkit for dialogs when nothing is missing";
}

// Each row makes one component fail. Loading stops at that component and main never runs. The
// status stays 0 because the default answer declines the offer.
TEST(Startup, TheFirstMissingComponentGetsItsOfferAndNothingAfterItRuns) {
    struct Row {
        int missing;  // index of the component that can't be loaded
        const InstallOffer* offer;
        std::vector<std::string> loaded;
    };
    const Row rows[] = {
        {0, &kSpeedtestOffer, {"speedtest"}},
        {1, &kPyperclipOffer, {"speedtest", "pyperclip"}},
        {2, &kSpeechOffer, {"speedtest", "pyperclip", "speech"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.offer->confirmation_title);
        Sequence s;
        s.failures[row.missing] = missing_module("m");
        EXPECT_EQ(s.run(), 0);
        EXPECT_EQ(s.loaded, row.loaded);
        EXPECT_EQ(s.mains, 0);
        EXPECT_EQ(s.ui.uis_made, 1);
        ASSERT_EQ(s.ui.events.size(), 1u);
        EXPECT_EQ(s.ui.events[0], "ask:" + row.offer->prefix + "ModuleNotFoundError: No module named 'm'\n");
    }
}

TEST(Startup, TwoMissingComponentsShowOnlyTheFirstOffer) {
    Sequence s;
    s.failures[0] = missing_module("speedtest");
    // The speech failure is never reached. After the first offer the program ends, whatever the
    // outcome.
    s.failures[2] = std::make_exception_ptr(LibraryLoadError("libspeechd.so.2: missing"));
    s.ui.answer = wxID_YES;
    // The installer says it worked, but the module is still missing: the
    // load, tried again, tells the truth.
    EXPECT_EQ(s.run(), 1);
    // The second "speedtest" entry is the recheck. It reruns the same load, which still throws, so
    // the result is the failure box and a status of 1.
    EXPECT_EQ(s.loaded, (std::vector<std::string>{"speedtest", "speedtest"}));
    ASSERT_EQ(s.ui.events.size(), 3u);
    EXPECT_EQ(s.ui.events[0], "ask:" + kSpeedtestOffer.prefix + "ModuleNotFoundError: No module named 'speedtest'\n");
    EXPECT_EQ(s.ui.events[1], "run:pip install speedtest-cli");
    EXPECT_EQ(s.ui.events[2].rfind("failure:Speedtest module is still not installed.", 0), 0u) << s.ui.events[2];
    EXPECT_EQ(s.mains, 0);
}

TEST(Startup, AfterAnInstallationTheLoadTriedAgainDecides) {
    for (bool recheck_succeeds : {true, false}) {
        SCOPED_TRACE(recheck_succeeds ? "found afresh" : "still missing");
        Sequence s;
        s.ui.answer = wxID_YES;
        std::vector<CheckedComponent> components = s.components();
        int tries = 0;
        // Replaces pyperclip's load with a counter. The first try always fails, so the offer
        // appears; the second try, made by the recheck, fails only when recheck_succeeds is false.
        components[1].load = [&] {
            s.loaded.push_back(++tries == 1 ? "pyperclip" : "pyperclip afresh");
            if (tries == 1 || !recheck_succeeds) std::rethrow_exception(missing_module("pyperclip"));
        };
        const int status = run_startup(components, [&] { return s.ui.make(); }, [&] { ++s.mains; });
        EXPECT_EQ(status, recheck_succeeds ? 0 : 1);
        EXPECT_EQ(s.loaded, (std::vector<std::string>{"speedtest", "pyperclip", "pyperclip afresh"}));
        ASSERT_EQ(s.ui.events.size(), 3u);
        // The third event's kind, the text before its colon, is "confirm" when the retried load
        // passes and "failure" when it does not.
        EXPECT_EQ(s.ui.events[2].substr(0, s.ui.events[2].find(':')), recheck_succeeds ? "confirm" : "failure");
        EXPECT_EQ(s.mains, 0) << "the program ends after an offer, installed or not";
    }
}

TEST(Startup, AnyOtherErrorWhileLoadingEscapesWithoutAnOffer) {
    Sequence s;
    // A RuntimeError is not a load failure, so it escapes at pyperclip. The missing component
    // behind it is never loaded and no dialog is built.
    s.failures[1] = python_error("RuntimeError", "broken pyperclip");
    s.failures[2] = missing_module("later");
    EXPECT_THROW(s.run(), PythonError);
    EXPECT_EQ(s.loaded, (std::vector<std::string>{"speedtest", "pyperclip"}));
    EXPECT_EQ(s.ui.uis_made, 0);
    EXPECT_EQ(s.mains, 0);
}

TEST(Startup, AnErrorOfMainEscapes) {
    // With an empty list, main is reached at once. Its exception must pass through run_startup
    // without any dialog being made.
    std::vector<CheckedComponent> none;
    RecordingUi ui;
    EXPECT_THROW(run_startup(
                     none, [&] { return ui.make(); }, [] { throw std::runtime_error("no window"); }),
                 std::runtime_error);
    EXPECT_EQ(ui.uis_made, 0);
}

}  // namespace
}  // namespace velomark::app
