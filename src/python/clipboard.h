#pragma once

#include <string>

#include "core/platform.h"

namespace velomark::py {

// The platform services of the error dialog: the system's name from uname()
// (no Python involved) and the clipboard through pyperclip in the embedded
// interpreter. Clipboard errors are thrown converted (PythonError).
class SystemPlatform final : public Platform {
public:
    std::string os_name() override;
    // Takes the GIL on the calling thread for the copy; pyperclip talks to
    // the toolkit's clipboard, so call it from the GUI thread.
    void copy_to_clipboard(const std::string& text) override;
};

// Imports pyperclip, for the start-up check that the clipboard library is
// there: throws PythonImportError when it is missing.
void load_clipboard_library();

}  // namespace velomark::py
