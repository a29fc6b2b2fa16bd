#ifndef TESTS_VORLACORE_THROWNMESSAGE_H
#define TESTS_VORLACORE_THROWNMESSAGE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pelorinexception.h"

// Runs an action that is expected to throw PelorinException and returns the
// exception's text ("" when nothing was thrown); what the action printed on
// standard output goes to printed.
inline std::string thrownMessage(const std::function<void()>& action, std::string* printed) {
    testing::internal::CaptureStdout();
    std::string text;
    try {
        action();
    } catch (PelorinException& caught) {
        text = caught.what();
    }
    *printed = testing::internal::GetCapturedStdout();
    return text;
}

#endif
