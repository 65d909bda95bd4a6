// Captions for the screen reader.
//
// wxGTK links each caption to the next focusable control, which names the
// server selector well. For a list box it links the caption to the outer
// scrolled window, while the focus goes to the tree view inside it, so the
// screen reader announces a bare "table". The tree view is given its caption
// here; nothing visible changes.
#include <gtk/gtk.h>
#include <wx/listbox.h>
#include <wx/stattext.h>

#include "window/velomark_app.h"

namespace velomark {
namespace {

void label_list(wxStaticText* caption, wxListBox* list) {
    GtkWidget* caption_widget = caption->GetHandle();
    GtkWidget* table_widget = GTK_WIDGET(list->m_treeview);
    if (!caption_widget || !table_widget) return;
    AtkObject* caption_accessible = gtk_widget_get_accessible(caption_widget);
    AtkObject* table_accessible = gtk_widget_get_accessible(table_widget);
    if (!caption_accessible || !table_accessible) return;
    atk_object_add_relationship(table_accessible, ATK_RELATION_LABELLED_BY, caption_accessible);
    atk_object_add_relationship(caption_accessible, ATK_RELATION_LABEL_FOR, table_accessible);
}

}  // namespace

void VelomarkApp::link_list_captions() {
    label_list(current_result_label, current_result_list);
    label_list(history_result_label, history_result_list);
}

}  // namespace velomark
