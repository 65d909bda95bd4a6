#pragma once

#include <string>

namespace velomark {

// What the error dialog needs of the operating system.
class Platform {
public:
    virtual ~Platform() = default;
    // The system's name as the platform reports it ("Windows", "Linux", ...).
    virtual std::string os_name() = 0;
    // Puts text on the system clipboard; throws when the clipboard can't be written.
    virtual void copy_to_clipboard(const std::string& text) = 0;
};

}  // namespace velomark
