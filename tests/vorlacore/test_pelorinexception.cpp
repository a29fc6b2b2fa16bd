/*
 * Checks that raising a PelorinException writes its message to standard output exactly once and
 * carries the same text in what(). Each test captures stdout around the throw or construction,
 * keeps what it needs from the caught object, and ends the capture before comparing. The captured
 * output must equal the message plus one newline, which what() leaves out.
 */
#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "pelorinexception.h"
#include "thrownmessage.h"

namespace {

const std::string kChunkedNextMessage = brokenCheck("false", "../vorlacore/chunkeddatacube", 151);

TEST(PelorinException, ThrowItPrintsTheTwoLineMessageOnceAndThrowsIt) {
    testing::internal::CaptureStdout();
    std::string text;
    // Starts at -1 because the expected code is 0: if nothing were thrown, the comparison below
    // would fail instead of passing by accident.
    int code = -1;
    try {
        PelorinException::throwIt("false", "../vorlacore/chunkeddatacube", 151,
                                  PelorinException::ASSERTION_FAILED);
    } catch (PelorinException& caught) {
        text = caught.what();
        code = caught.getErrorCode();
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, kChunkedNextMessage + "\n");
    EXPECT_EQ(text, kChunkedNextMessage);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(PelorinException::ASSERTION_FAILED, 0);
}

TEST(PelorinException, WhatThroughTheStandardBaseIsTheSameText) {
    testing::internal::CaptureStdout();
    std::string text;
    try {
        PelorinException::throwIt("false", "../vorlacore/chunkeddatacube", 151,
                                  PelorinException::ASSERTION_FAILED);
    } catch (const std::exception& caught) {
        text = caught.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, kChunkedNextMessage);
}

TEST(PelorinException, CopiesAndRethrowsPrintNothing) {
    // The capture spans the throw, two copies, the rethrow and a copy from the outer handler, so a
    // print in any of them would appear as extra text.
    testing::internal::CaptureStdout();
    std::string copiedText;
    try {
        try {
            PelorinException::throwIt("mFileStream.is_open()", "../vorlacore/datacube", 226,
                                      PelorinException::ASSERTION_FAILED);
        } catch (PelorinException& caught) {
            PelorinException copy(caught);
            PelorinException assigned = copy;
            copiedText = assigned.what();
            EXPECT_EQ(assigned.getErrorCode(), PelorinException::ASSERTION_FAILED);
            throw;
        }
    } catch (PelorinException& caughtAgain) {
        PelorinException byValue = caughtAgain;
        (void)byValue;
    }
    std::string printed = testing::internal::GetCapturedStdout();
    const std::string message = brokenCheck("mFileStream.is_open()", "../vorlacore/datacube", 226);
    EXPECT_EQ(printed, message + "\n");
    EXPECT_EQ(copiedText, message);
}

TEST(PelorinException, ConstructorPrintsAndEmptyConditionLeavesTwoBlanks) {
    testing::internal::CaptureStdout();
    PelorinException made("", "../vorlacore/datacube", 0, PelorinException::ASSERTION_FAILED);
    std::string printed = testing::internal::GetCapturedStdout();
    // Spelled out in full to pin the layout: the blank before the condition and the one after it
    // both remain when the condition is empty.
    const std::string message =
        "Error code: 0\nBroken condition:  in file ../vorlacore/datacube  at line 0";
    EXPECT_EQ(made.what(), message);
    EXPECT_EQ(printed, message + "\n");
}

}  // namespace
