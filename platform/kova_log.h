// Port layer: the system log and the argument-check reporting every unit of the library uses.
#ifndef KOVA_PLATFORM_KOVA_LOG_H
#define KOVA_PLATFORM_KOVA_LOG_H

#include <string>

namespace kova {

// Writes one record to the system log at priority error (syslog LOG_ERR). Formats in the
// library begin with "%s:%d " followed by the unit name and line; "%m" is errno's text.
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The URL as a log record may show it. A password in its user information
// ("scheme://user:password@host") becomes "***"; the user information ends at the URL's last
// '@', so a password holding an unencoded '/', '?' or '#' is hidden whole. In the query and
// the fragment, the value of each parameter named "_sid", "sid", "KovaToken", "passwd",
// "password", "otp_code", "token", "access_token" or "csrf_token" (any case, percent-encoded
// or not) becomes "***". Anything else is kept as it is.
std::string UrlForLog(const std::string &url);

// Reports a rejected argument: logs "<file>:<line> Invaild Argument (<check>)=[0]" and records
// error 3328 with the same file and line in the error slot. Returns -1 for the caller to
// return.
int ArgInvalid(const char *file, int line, const char *check);

// Logs "<file>:<line> <text formatted from fmt>[0x%04X %s:%d]" with the code, file and line of
// the last recorded error, for a failure whose cause an inner step already recorded.
void LogInnerFailure(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Logs the exception being handled as "<unit>:<line> Exception: <what>". Call it only from a
// catch block.
void LogCaughtException(const char *unit, int line);

// The one exception guard of the library's public entry points: runs `body` and returns its
// result. An exception escaping it (std::bad_alloc from a string or a JSON value, a jsoncpp
// type error) is logged by LogCaughtException and turns into `failure`, so that none leaves
// the library.
template <typename Result, typename Body>
Result Guarded(const char *unit, int line, Result failure, Body &&body) {
    try {
        return body();
    } catch (...) {
        LogCaughtException(unit, line);
    }
    return failure;
}

// The guard for an operation on an implementation object that may be missing (its
// construction failed): without one the operation fails with `failure` at once; otherwise
// `body` gets the object.
template <typename Impl, typename Result, typename Body>
Result GuardedOn(const char *unit, int line, Impl *impl, Result failure, Body &&body) {
    if (impl == nullptr) {
        return failure;
    }
    return Guarded(unit, line, failure, [&] { return body(*impl); });
}

// The same guard for a body without a result.
template <typename Body>
void Guarded(const char *unit, int line, Body &&body) {
    try {
        body();
    } catch (...) {
        LogCaughtException(unit, line);
    }
}

}  // namespace kova

#endif  // KOVA_PLATFORM_KOVA_LOG_H
