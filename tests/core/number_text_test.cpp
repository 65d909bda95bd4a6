/*
 * Checks round_to, shortest_text, two_decimals_text and whole_number_text against the texts Python
 * gives for round, repr, '%.2f' formatting and str(round(x)). A hand-written table pins ties,
 * near-ties, signed zero, exponent forms and non-finite values. A second test writes sample
 * doubles as hex to a temp file, runs /usr/bin/python3 over them and compares each output line
 * with the same five texts built here, skipping when that interpreter is missing.
 */
#include "core/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using velomark::round_to;
using velomark::shortest_text;
using velomark::two_decimals_text;
using velomark::whole_number_text;

// expression labels the row in failure output, text is what the helper produced, expected is
// Python's result.
struct TextCase {
    const char* expression;
    std::string text;
    std::string expected;
};

// Expected texts are what Python prints for the same operation.
TEST(NumberText, TableOfTexts) {
    // Rounding works on the stored binary value, not the decimal literal: 2.675 is stored slightly
    // below 2.675 and gives 2.67, while 0.375 is exact, so the tie goes to the even digit, 0.38.
    const TextCase cases[] = {
        // round(x, n), shown in the shortest form
        {"round(12.3456, 2)", shortest_text(round_to(12.3456, 2)), "12.35"},
        {"round(7, 2)", shortest_text(round_to(7, 2)), "7.0"},
        {"round(2.675, 2): just below the half", shortest_text(round_to(2.675, 2)), "2.67"},
        {"round(23.45, 1): just below the half", shortest_text(round_to(23.45, 1)), "23.4"},
        {"round(0.25, 1): exact tie, to even", shortest_text(round_to(0.25, 1)), "0.2"},
        {"round(0.35, 1): just below the half", shortest_text(round_to(0.35, 1)), "0.3"},
        {"round(0.375, 2): exact tie, to even", shortest_text(round_to(0.375, 2)), "0.38"},
        {"round(23.0, 1)", shortest_text(round_to(23.0, 1)), "23.0"},
        {"round(-0.04, 1)", shortest_text(round_to(-0.04, 1)), "-0.0"},
        {"round(1.005, 2)", shortest_text(round_to(1.005, 2)), "1.0"},
        {"round(93.48765, 0)", shortest_text(round_to(93.48765, 0)), "93.0"},
        // '%.2f' % x
        {"'%.2f' % (1024*1024*100 / 1024 / 1024)", two_decimals_text(1024.0 * 1024 * 100 / 1024 / 1024), "100.00"},
        {"'%.2f' % 0", two_decimals_text(0), "0.00"},
        {"'%.2f' % 0.125: exact tie, to even", two_decimals_text(0.125), "0.12"},
        {"'%.2f' % 0.375: exact tie, to even", two_decimals_text(0.375), "0.38"},
        {"'%.2f' % 9.996", two_decimals_text(9.996), "10.00"},
        {"'%.2f' % 94.43", two_decimals_text(94.43), "94.43"},
        {"'%.2f' % 123456789.125", two_decimals_text(123456789.125), "123456789.12"},
        {"'%.2f' % -0.001", two_decimals_text(-0.001), "-0.00"},
        // repr(x)
        {"repr(15.0)", shortest_text(15), "15.0"},
        {"repr(8.125)", shortest_text(8.125), "8.125"},
        {"repr(1800000.0)", shortest_text(1800000.0), "1800000.0"},
        {"repr(0.1)", shortest_text(0.1), "0.1"},
        {"repr(0.1 + 0.2)", shortest_text(0.1 + 0.2), "0.30000000000000004"},
        {"repr(1e16)", shortest_text(1e16), "1e+16"},
        {"repr(9999999999999998.0)", shortest_text(9999999999999998.0), "9999999999999998.0"},
        {"repr(1e-5)", shortest_text(1e-5), "1e-05"},
        {"repr(0.0001)", shortest_text(0.0001), "0.0001"},
        {"repr(1.5e300)", shortest_text(1.5e300), "1.5e+300"},
        {"repr(123456789012345.6)", shortest_text(123456789012345.6), "123456789012345.6"},
        {"repr(-2.5)", shortest_text(-2.5), "-2.5"},
        {"repr(-0.0)", shortest_text(-0.0), "-0.0"},
        {"repr(0.0)", shortest_text(0.0), "0.0"},
        {"repr(5e-324)", shortest_text(5e-324), "5e-324"},
        {"repr(inf)", shortest_text(INFINITY), "inf"},
        {"repr(nan)", shortest_text(NAN), "nan"},
        // str(round(x)): a whole number
        {"round(12.5): exact tie, to even", whole_number_text(12.5), "12"},
        {"round(13.5): exact tie, to even", whole_number_text(13.5), "14"},
        {"round(0.4)", whole_number_text(0.4), "0"},
        {"round(-0.4): an integer has no sign on zero", whole_number_text(-0.4), "0"},
        {"round(-0.5)", whole_number_text(-0.5), "0"},
        {"round(-1.5)", whole_number_text(-1.5), "-2"},
        {"round(2.5000000000000004)", whole_number_text(2.5000000000000004), "3"},
        {"round(1800000.0)", whole_number_text(1800000.0), "1800000"},
        {"round(1e20)", whole_number_text(1e20), "100000000000000000000"},
    };
    // Only the texts are compared; the expression string identifies the failing row.
    for (const TextCase& c : cases) EXPECT_EQ(c.text, c.expected) << c.expression;
}

// ---- Cross-check against the system's Python on many doubles ----

std::vector<double> sample_doubles() {
    // A fixed seed draws the same values on every run, so a mismatch repeats.
    std::mt19937_64 random(20240611);
    std::vector<double> values;
    // Any finite double at all.
    while (values.size() < 150) {
        // Reinterpreting 64 random bits covers every exponent, subnormals included; NaN and
        // infinities are dropped, so only finite values reach the comparison.
        const std::uint64_t bits = random();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        if (std::isfinite(x)) values.push_back(x);
    }
    std::uniform_real_distribution<double> speeds(0.0, 2000.0);
    // Dividing by 1000 gives -200.0 to 2000.0 in steps of 0.001; dividing by 8 gives exact
    // multiples of 0.125, such as 0.125 and 0.375, which are exact ties.
    std::uniform_int_distribution<int> thousandths(-200000, 2000000);
    std::uniform_int_distribution<int> exponent(-12, 20);
    // 150 finite values plus four per pass give 750 values in all.
    for (int i = 0; i < 150; ++i) {
        values.push_back(speeds(random));                          // Mbit/s and ms as measured
        values.push_back(thousandths(random) / 1000.0);            // near the half of the last place kept
        values.push_back(thousandths(random) / 8.0);               // exact ties at one and two places
        // exponent times 3 scales by 2^-36 up to 2^60, reaching roughly 1e-11 to above 1e21.
        values.push_back(std::ldexp(speeds(random), exponent(random) * 3));  // very large and very small
    }
    return values;
}

// Runs /usr/bin/python3 over the values and returns one line per value:
// repr(x), repr(round(x, 1)), repr(round(x, 2)), '%.2f' % x, str(round(x)).
std::vector<std::string> python_texts(const std::vector<double>& values, std::string& problem) {
    // getpid in the name keeps test processes running at once from sharing one file.
    const std::string input = ::testing::TempDir() + "number_text_values_" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream out(input);
        char hex[64];
        for (double x : values) {
            // %a writes the exact bits as a hex float, which float.fromhex reads back without
            // decimal rounding.
            std::snprintf(hex, sizeof hex, "%a", x);
            out << hex << '\n';
        }
    }
    // The script is passed in double quotes and reads the path from sys.argv[1]; it prints the
    // five fields per value, space-separated, in the order the test builds its own line.
    const std::string command =
        "/usr/bin/python3 -c \""
        "import sys\n"
        "for line in open(sys.argv[1]):\n"
        "    x = float.fromhex(line)\n"
        "    print(repr(x), repr(round(x, 1)), repr(round(x, 2)), '%.2f' % x, str(round(x)))\n"
        "\" " +
        input;
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        problem = "cannot run /usr/bin/python3";
        return lines;
    }
    std::string output;
    char buffer[4096];
    // Reads until end of output before pclose, so every line is collected.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // A nonzero wait status marks a failed run; the temp file is removed in either case.
    const int status = pclose(pipe);
    std::remove(input.c_str());
    if (status != 0) problem = "/usr/bin/python3 failed with status " + std::to_string(status);
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(NumberText, AgreesWithPythonOnManyDoubles) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 to compare with";
    const std::vector<double> values = sample_doubles();
    std::string problem;
    const std::vector<std::string> expected = python_texts(values, problem);
    ASSERT_EQ(problem, "");
    // A count mismatch means Python printed missing or extra lines, so lines would not pair with
    // values by index.
    ASSERT_EQ(expected.size(), values.size());
    int mismatches = 0;
    // The loop ends after 20 mismatches, capping the failure output.
    for (std::size_t i = 0; i < values.size() && mismatches < 20; ++i) {
        const double x = values[i];
        const std::string ours = shortest_text(x) + " " + shortest_text(round_to(x, 1)) + " " +
                                 shortest_text(round_to(x, 2)) + " " + two_decimals_text(x) + " " +
                                 whole_number_text(x);
        if (ours != expected[i]) {
            ++mismatches;
            char hex[64];
            std::snprintf(hex, sizeof hex, "%a", x);
            // The value is printed in hex so the failing case can be reproduced exactly.
            ADD_FAILURE() << "for " << hex << "\n  ours:   " << ours << "\n  python: " << expected[i];
        }
    }
}

}  // namespace
