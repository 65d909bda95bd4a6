#include "core/errors.h"

#include <utility>

namespace velomark {

PythonError::PythonError(std::vector<ErrorLink> chain) : chain_(std::move(chain)) {
    if (chain_.empty()) chain_.push_back(ErrorLink{ErrorLink::From::Start, "Exception", "", ""});
    const ErrorLink& self = chain_.back();
    what_ = self.message.empty() ? self.type_name : self.type_name + ": " + self.message;
}

}  // namespace velomark
