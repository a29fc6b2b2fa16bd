#ifndef VORLACORE_PELORINEXCEPTION_H
#define VORLACORE_PELORINEXCEPTION_H

#include <exception>
#include <string>

// The library's one exception for a broken internal condition. The two-line
// message names the condition, the file and the line of the check; it is printed
// on standard output when the exception is made, so it is seen even uncaught.
class PelorinException : public std::exception {
public:
    enum Code { ASSERTION_FAILED = 0 };

    PelorinException(const char* condition, const char* file, unsigned int line, Code code);
    ~PelorinException() override;

    const char* what() const noexcept override;
    Code getErrorCode();

    [[noreturn]] static void throwIt(const char* condition, const char* file, unsigned int line,
                                     Code code);

    // While a thread holds a Deferral, the exceptions it makes wait to be
    // printed until report(): the parts of one operation that run on several
    // threads and fail at once then print one failure, once.
    class Deferral {
    public:
        Deferral();
        ~Deferral();
        Deferral(const Deferral&) = delete;
        Deferral& operator=(const Deferral&) = delete;
    };
    // Prints the message if that waited for a Deferral.
    void report();

private:
    std::string mMessage;
    Code mErrorCode;
    bool mPrinted;
};

#endif
