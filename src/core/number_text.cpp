#include "core/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace velomark {
namespace {

std::string to_text(double x, std::chars_format format, int precision) {
    char buffer[400];  // enough for any double in fixed notation
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, format, precision);
    if (ec != std::errc()) return "nan";
    return std::string(buffer, end);
}

// A whole number is an integer, and an integer has no negative zero.
std::string without_negative_zero(std::string text) {
    if (text.size() > 1 && text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos)
        text.erase(0, 1);
    return text;
}

}  // namespace

double round_to(double x, int places) {
    if (!std::isfinite(x)) return x;
    // to_chars with a precision rounds the exact binary value correctly (ties
    // to even); reading the decimal back gives the nearest double to it.
    const std::string text = to_text(x, std::chars_format::fixed, places);
    double rounded = x;
    std::from_chars(text.data(), text.data() + text.size(), rounded);
    return rounded;
}

std::string whole_number_text(double x) {
    if (!std::isfinite(x)) return shortest_text(x);
    return without_negative_zero(to_text(x, std::chars_format::fixed, 0));
}

std::string shortest_text(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // Shortest round-trip digits, laid out the way Python's repr() does:
    // positional for decimal exponents from -4 to 15, scientific otherwise.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    (void)ec;
    const std::string sci(buffer, end);
    const auto e_pos = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e_pos; ++i)
        if (sci[i] != '.') digits += sci[i];
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);
    std::string out = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) out += "0";
        out += std::to_string(magnitude);
        return out;
    }
    if (exponent < 0) {
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        return out;
    }
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
    return out;
}

std::string two_decimals_text(double x) {
    if (!std::isfinite(x)) return shortest_text(x);
    return to_text(x, std::chars_format::fixed, 2);
}

}  // namespace velomark
