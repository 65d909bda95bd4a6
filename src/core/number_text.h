#pragma once

#include <string>

namespace velomark {

// Number texts as the program shows and speaks them. Every rounding works on
// the exact double value and breaks exact ties to even.

// x rounded to `places` decimal places (the nearest double to that decimal).
double round_to(double x, int places);
// x rounded to a whole number, written in decimal digits ("12", "1800000").
std::string whole_number_text(double x);
// The shortest text that reads back as x, with ".0" kept on whole values
// ("15.0", "8.125", "1800000.0").
std::string shortest_text(double x);
// Fixed point with exactly two decimals ("100.00", "0.12", "10.00").
std::string two_decimals_text(double x);

}  // namespace velomark
