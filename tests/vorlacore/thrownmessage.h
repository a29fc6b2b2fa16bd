#ifndef TESTS_VORLACORE_THROWNMESSAGE_H
#define TESTS_VORLACORE_THROWNMESSAGE_H

#include <gtest/gtest.h>

#include <string>

#include "pelorinexception.h"

// The exact two-line text of a broken check. Tests spell the condition, file
// and line out as literals, so that a wrong entry in the library's table of
// checks fails a test instead of being copied into the expectation.
inline std::string brokenCheck(const std::string& condition, const std::string& file,
                               unsigned int line) {
    return "Error code: 0\nBroken condition: " + condition + " in file " + file + "  at line " +
           std::to_string(line);
}

// Runs an action that is expected to throw PelorinException and returns the
// exception's text ("" when nothing was thrown); what the action printed on
// standard output goes to printed.
template <typename Action>
std::string thrownMessage(Action action, std::string* printed) {
    testing::internal::CaptureStdout();
    std::string text;
    try {
        action();
    } catch (const PelorinException& caught) {
        text = caught.what();
    } catch (...) {
        text = "(another exception)";
    }
    *printed = testing::internal::GetCapturedStdout();
    return text;
}

// Runs action, which must throw PelorinException with exactly `expected` as its
// text after printing the same text as one line pair on standard output.
template <typename Action>
void expectBrokenCheck(Action action, const std::string& expected) {
    std::string printed;
    EXPECT_EQ(thrownMessage(action, &printed), expected);
    EXPECT_EQ(printed, expected + "\n");
}

#endif
