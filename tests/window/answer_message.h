/*
 * Stands in for the user at one wxMessageDialog under wxTEST_DIALOG. OnInvoked copies the dialog's
 * message, caption, style and whether it has a parent into a shared Seen. It then runs the
 * optional callback while the dialog is still modal, and returns the scripted answer as the
 * dialog's result.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <wx/msgdlg.h>
#include <wx/testing.h>

namespace velomark::testing {

// Answers one message dialog, keeping what it showed, and runs `while_shown`
// while the dialog is up.
class AnswerMessage : public wxExpectModalBase<wxMessageDialog, AnswerMessage> {
public:
    struct Seen {
        std::string message, caption;
        long style = 0;
        bool has_parent = false;
    };
    AnswerMessage(int answer, std::shared_ptr<Seen> seen, std::function<void()> while_shown = {})
        : answer_(answer), seen_(std::move(seen)), while_shown_(std::move(while_shown)) {}

protected:
    int OnInvoked(wxMessageDialog* dlg) const override {
        seen_->message = dlg->GetMessage().utf8_string();
        seen_->caption = dlg->GetTitle().utf8_string();
        seen_->style = dlg->GetMessageDialogStyle();
        seen_->has_parent = dlg->GetParent() != nullptr;
        if (while_shown_) while_shown_();
        return answer_;
    }

private:
    int answer_;
    // Shared, so the test can still read what was seen after the expectation object built inside
    // wxTEST_DIALOG is gone.
    std::shared_ptr<Seen> seen_;
    std::function<void()> while_shown_;
};

}  // namespace velomark::testing
