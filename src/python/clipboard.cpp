#include "python/clipboard.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "python/gil.h"
#include "python/interpreter.h"

namespace pyb = pybind11;

namespace velomark::py {

std::string SystemPlatform::os_name() {
    struct utsname names {};
    if (uname(&names) != 0) throw std::runtime_error(std::string("uname: ") + std::strerror(errno));
    return names.sysname;
}

void SystemPlatform::copy_to_clipboard(const std::string& text) {
    with_gil([&] {
        // Looked up on every call: pyperclip replaces its module-level copy()
        // with the mechanism it picks on first use.
        kept_module("pyperclip").attr("copy")(pyb::str(text));
    });
}

void load_clipboard_library() { import_module("pyperclip"); }

}  // namespace velomark::py
