// The window's one column of controls and the bindings of its two buttons.
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/sizer.h>

#include "window/velomark_app.h"

namespace velomark {

// Builds every control on one panel in one vertical sizer; the order of the Add calls is the
// top-to-bottom order on screen.
void VelomarkApp::InitUI() {
    auto* panel = new wxPanel(this);
    auto* vbox = new wxBoxSizer(wxVERTICAL);

    test_button = new wxButton(panel, wxID_ANY, "Test Speed (Ctrl+T)");
    test_button->Bind(wxEVT_BUTTON, &VelomarkApp::OnTestSpeed, this);
    // The catch-all for menu commands: made before the shortcuts' own
    // bindings, so those are tried first and only Ctrl+T falls through here.
    Bind(wxEVT_MENU, &VelomarkApp::OnTestSpeed, this, wxID_ANY);
    vbox->Add(test_button, 0, wxALIGN_CENTER | wxTOP, 10);

    // Installs Ctrl+T, C, H and F here; their handlers only read the lists when a key is pressed,
    // so it is fine that the lists are made further down.
    CreateAcceleratorTable();

    // Range 100 matches the worker's steps of 0, 10, 20, 60 and 100, which arrive as percentages.
    progress_bar = new wxGauge(panel, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
    vbox->Add(progress_bar, 0, wxEXPAND | wxALL, 10);

    current_result_label = new wxStaticText(panel, wxID_ANY, "Current Test Result: (Ctrl+C)");
    vbox->Add(current_result_label, 0, wxALIGN_CENTER | wxTOP, 10);

    current_result_list = new wxListBox(panel, wxID_ANY);
    vbox->Add(current_result_list, 1, wxEXPAND | wxALL, 10);

    history_result_label = new wxStaticText(panel, wxID_ANY, "Previous Test Results: (Ctrl+H)");
    vbox->Add(history_result_label, 0, wxALIGN_CENTER | wxTOP, 10);

    history_result_list = new wxListBox(panel, wxID_ANY);
    // Proportion 2 against the current list's 1: of 300 spare pixels in height, the history list
    // gets 200 and the current list 100.
    vbox->Add(history_result_list, 2, wxEXPAND | wxALL, 10);

    server_choice_label = new wxStaticText(panel, wxID_ANY, "Select Server:");
    vbox->Add(server_choice_label, 0, wxALIGN_CENTER | wxTOP, 10);

    server_choice = new wxChoice(panel, wxID_ANY);
    vbox->Add(server_choice, 0, wxALIGN_CENTER | wxTOP, 10);

    fetch_server_list_button =
        new wxButton(panel, wxID_ANY, "Fetch Server List (not stable, and under the development)");
    fetch_server_list_button->Bind(wxEVT_BUTTON, &VelomarkApp::OnFetchServerList, this);
    vbox->Add(fetch_server_list_button, 0, wxALIGN_CENTER | wxTOP, 10);

    panel->SetSizer(vbox);

    // Must come last: it reads the native widgets of both captions and both lists, so all four
    // have to exist already.
    link_list_captions();
}

}  // namespace velomark
