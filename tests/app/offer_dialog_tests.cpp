// The install offers with their real dialogs: the toolkit is brought up by
// toolkit_offer_ui itself, as at start-up, and the modal dialogs are answered
// by a testing hook instead of a person. Needs a display (Xvfb).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/msgdlg.h>

// Failures of the hook become test failures, and a dialog nobody expected is
// closed instead of waiting for a person who will never come.
#define wxTEST_DIALOG_HOOK_CLASS GTestModalHook
#include <wx/testing.h>

#include "app/install_offer.h"
#include "core/errors.h"
#include "window/answer_message.h"

class GTestModalHook : public wxTestingModalHook {
public:
    using wxTestingModalHook::wxTestingModalHook;

protected:
    int Enter(wxDialog* dialog) override {
        const int answer = wxTestingModalHook::Enter(dialog);
        return answer == wxID_NONE ? wxID_CANCEL : answer;
    }
    void ReportFailure(const wxString& message) override { ADD_FAILURE() << message.utf8_string(); }
};

namespace velomark::app {
namespace {

using velomark::testing::AnswerMessage;
using SeenDialog = AnswerMessage::Seen;

// Everything in order: the dialogs as "dialog:<caption>", the commands as
// "run:<command>".
struct Journal {
    std::vector<std::string> events;
    std::vector<SeenDialog> dialogs;
};

// Answers one wxMessageDialog (wxMessageBox makes one too), records it, and
// runs `while_shown` while it is up.
AnswerMessage expect_message(Journal& journal, int answer, std::function<void()> while_shown = {}) {
    auto seen = std::make_shared<SeenDialog>();
    return AnswerMessage(answer, seen, [&journal, seen, while_shown] {
        journal.dialogs.push_back(*seen);
        journal.events.push_back("dialog:" + seen->caption);
        if (while_shown) while_shown();
    });
}

std::exception_ptr missing_speedtest() {
    return std::make_exception_ptr(PythonImportError(
        {ErrorLink{ErrorLink::From::Start, "ModuleNotFoundError", "No module named 'speedtest'", ""}}));
}

char program_name[] = "offer_dialog_tests";
char* fake_argv[] = {program_name, nullptr};

// The real dialogs with a shell that only records what it was asked to run.
OfferUi ui_with_recorded_shell(Journal& journal) {
    OfferUi ui = toolkit_offer_ui(1, fake_argv);
    ui.run_command = [&journal](const std::string& command) {
        journal.events.push_back("run:" + command);
        return 0;
    };
    return ui;
}

void expect_offer_dialog(const SeenDialog& dialog, const std::string& message) {
    EXPECT_EQ(dialog.message, message);
    EXPECT_EQ(dialog.caption, "Velomark Runtime error");
    EXPECT_EQ(dialog.style & (wxYES_NO | wxCANCEL | wxOK), wxYES_NO);
    EXPECT_TRUE(dialog.style & wxICON_ERROR);
    EXPECT_FALSE(dialog.style & wxNO_DEFAULT) << "the toolkit's default button";
    EXPECT_FALSE(dialog.has_parent);
}

TEST(OfferDialog, NoOrClosingShowsOnlyTheQuestion) {
    const std::string message = kSpeedtestOffer.prefix + "ModuleNotFoundError: No module named 'speedtest'\n";
    for (int answer : {wxID_NO, wxID_CANCEL}) {
        SCOPED_TRACE(answer);
        Journal journal;
        int status = -1;
        {
            OfferUi ui = ui_with_recorded_shell(journal);
            wxTEST_DIALOG(status = make_install_offer(
                              kSpeedtestOffer, missing_speedtest(), [] { ADD_FAILURE() << "no recheck"; }, ui),
                          expect_message(journal, answer));
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(journal.events, std::vector<std::string>{"dialog:Velomark Runtime error"});
        ASSERT_EQ(journal.dialogs.size(), 1u);
        expect_offer_dialog(journal.dialogs[0], message);
    }
}

TEST(OfferDialog, YesRunsTheCommandThenConfirmsWhatNowLoads) {
    for (const InstallOffer* offer : {&kSpeedtestOffer, &kPyperclipOffer, &kSpeechOffer}) {
        SCOPED_TRACE(offer->confirmation_title);
        Journal journal;
        int status = -1;
        {
            OfferUi ui = ui_with_recorded_shell(journal);
            wxTEST_DIALOG(status = make_install_offer(
                              *offer, missing_speedtest(), [&] { journal.events.push_back("recheck"); }, ui),
                          expect_message(journal, wxID_YES), expect_message(journal, wxID_OK));
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(journal.events, (std::vector<std::string>{"dialog:Velomark Runtime error", "run:" + offer->command,
                                                            "recheck", "dialog:" + offer->confirmation_title}));
        ASSERT_EQ(journal.dialogs.size(), 2u);
        expect_offer_dialog(journal.dialogs[0],
                            offer->prefix + "ModuleNotFoundError: No module named 'speedtest'\n");
        const SeenDialog& box = journal.dialogs[1];
        EXPECT_EQ(box.message, offer->confirmation_text);
        EXPECT_TRUE(box.style & wxICON_INFORMATION);
        EXPECT_FALSE(box.style & (wxICON_ERROR | wxICON_WARNING | wxICON_QUESTION));
        EXPECT_FALSE(box.has_parent);
    }
}

void expect_error_box(const SeenDialog& box, const std::string& message) {
    EXPECT_EQ(box.message, message);
    EXPECT_EQ(box.caption, "Velomark Runtime error");
    EXPECT_EQ(box.style & (wxYES_NO | wxCANCEL | wxOK), wxOK);
    EXPECT_TRUE(box.style & wxICON_ERROR);
    EXPECT_FALSE(box.has_parent);
}

// The real shell this time. A command that leaves a trace and fails: the
// error box comes only after it has ended, names it with its status, and the
// program is to end with 1. So does a command the shell can't find.
TEST(OfferDialog, AFailingCommandShowsTheErrorBoxWithItsStatus) {
    char dir_template[] = "/tmp/velomark-offer-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string trace = std::string(dir_template) + "/ran";
    struct Row {
        std::string command;
        std::string status_text;
    };
    const Row rows[] = {
        {"sleep 0.2; echo done > '" + trace + "'; exit 7", "ended with exit status 7."},
        {"echo done > '" + trace + "'; velomark-no-such-installer install x",
         "ended with exit status 127. The shell could not find it."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        InstallOffer failing = kSpeedtestOffer;
        failing.command = row.command;

        Journal journal;
        bool trace_there_when_box_shown = false;
        const auto read_trace = [&] {
            std::ifstream in(trace);
            std::string word;
            trace_there_when_box_shown = static_cast<bool>(in >> word) && word == "done";
        };

        int status = -1;
        {
            OfferUi ui = toolkit_offer_ui(1, fake_argv);
            wxTEST_DIALOG(status = make_install_offer(
                              failing, missing_speedtest(), [] { ADD_FAILURE() << "no recheck after a failure"; }, ui),
                          expect_message(journal, wxID_YES), expect_message(journal, wxID_OK, read_trace));
        }
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(trace_there_when_box_shown);
        ASSERT_EQ(journal.dialogs.size(), 2u);
        expect_error_box(journal.dialogs[1], "Speedtest module is still not installed.\n\nThe command \"" +
                                                 row.command + "\" " + row.status_text);
        std::remove(trace.c_str());
    }
    rmdir(dir_template);
}

// An installer that ends with 0 without making the component loadable (one
// that installs for another interpreter, say): the load failure that remains
// is what the error box shows.
TEST(OfferDialog, ACommandThatSucceedsInVainShowsTheRemainingLoadFailure) {
    InstallOffer offer = kSpeechOffer;
    offer.command = "true";
    Journal journal;
    int status = -1;
    {
        OfferUi ui = toolkit_offer_ui(1, fake_argv);
        wxTEST_DIALOG(status = make_install_offer(
                          offer, missing_speedtest(),
                          [] { throw LibraryLoadError("libspeechd.so.2: cannot open shared object file"); }, ui),
                      expect_message(journal, wxID_YES), expect_message(journal, wxID_OK));
    }
    EXPECT_EQ(status, 1);
    ASSERT_EQ(journal.dialogs.size(), 2u);
    expect_error_box(journal.dialogs[1],
                     "cytolk module is still not installed.\n\nThe command \"true\" ended without an error, but the "
                     "component still cannot be loaded:\n"
                     "velomark::LibraryLoadError: libspeechd.so.2: cannot open shared object file\n");
}

}  // namespace
}  // namespace velomark::app
