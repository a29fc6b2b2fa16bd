/*
 * Builds the message once, in the constructor, and prints it there unless the thread holds a
 * Deferral; report then prints it later, at most once per object.
 */
#include "pelorinexception.h"

#include <iostream>
#include <sstream>

namespace {
// A count and not a flag, so that nested Deferrals hold printing back until the last one on this
// thread ends.
thread_local unsigned tDeferrals = 0;
}

PelorinException::PelorinException(const char* condition, const char* file, unsigned int line,
                                   Code code)
    : mErrorCode(code), mPrinted(false) {
    std::ostringstream text;
    text << "Error code: " << static_cast<int>(code) << '\n'
         << "Broken condition: " << condition << " in file " << file << "  at line " << line;
    mMessage = text.str();
    if (tDeferrals == 0) report();
}

PelorinException::Deferral::Deferral() { ++tDeferrals; }

PelorinException::Deferral::~Deferral() { --tDeferrals; }

void PelorinException::report() {
    if (mPrinted) return;
    mPrinted = true;
    std::cout << mMessage << std::endl;
}

PelorinException::~PelorinException() = default;

const char* PelorinException::what() const noexcept { return mMessage.c_str(); }

PelorinException::Code PelorinException::getErrorCode() { return mErrorCode; }

void PelorinException::throwIt(const char* condition, const char* file, unsigned int line,
                               Code code) {
    PelorinException exception(condition, file, line, code);
    // The thrown copy carries mPrinted with it, so calling report on a caught exception does not
    // print the message again.
    throw exception;
}
