#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <wx/wx.h>

#include "window/window_core.h"
#include "window/window_ops.h"

namespace velomark {

class FrameQueue;

// The main window: one column of controls, worked entirely from the keyboard,
// with every step of a test spoken.
class VelomarkApp : public wxFrame, public WindowOps {
public:
    VelomarkApp(wxWindow* parent, const wxString& title, Services services);
    ~VelomarkApp() override;

    void InitUI();
    void handle_error(std::exception_ptr error);
    void CreateAcceleratorTable();
    void OnFetchServerList(wxCommandEvent& event);
    void OnTestSpeed(wxCommandEvent& event);
    void ResetTestState() override;
    void showErrorDialog(const std::string& error_title, const std::string& error_message);
    void UpdateResults(const std::string& result_str) override;

    void OnFocusCurrentResultList(wxCommandEvent& event);
    void OnFocusHistoryResultList(wxCommandEvent& event);

    // What the workers post.
    void SetGauge(int value) override;
    void SetServerChoices(const std::vector<std::string>& labels) override;
    void ShowErrorThenReset(const std::string& error_title, const std::string& error_message) override;

    // Shared with the workers; declared first so the fields below can refer into it.
    const std::shared_ptr<WindowCore>& core() const { return core_; }

private:
    std::shared_ptr<FrameQueue> queue_;
    std::shared_ptr<WindowCore> core_;

public:
    // The controls belong to the panel; these are plain references.
    wxButton* test_button = nullptr;
    wxGauge* progress_bar = nullptr;
    wxStaticText* current_result_label = nullptr;
    wxListBox* current_result_list = nullptr;
    wxStaticText* history_result_label = nullptr;
    wxListBox* history_result_list = nullptr;
    wxStaticText* server_choice_label = nullptr;
    wxChoice* server_choice = nullptr;
    wxButton* fetch_server_list_button = nullptr;
    std::atomic<bool>& is_test_running;
    ServerIds& server_ids;

private:
    // Lays the column out again after a label or the selector's entries
    // changed, so that nothing is cut off.
    void relayout();
    // Names each result list, for the screen reader, by the caption above it.
    void link_list_captions();
};

}  // namespace velomark
