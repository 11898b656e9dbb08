/*
 * Checks how errors become the text a user reads, in two table-driven suites. The first pins the
 * wording for a bare errno, with a separate table for each C library because the words come from
 * the library. The second builds whole Failure values and pins the line that render() makes from
 * their kind, context and errno. Every expected string is compared in full, so a change of case,
 * separator or order fails a row.
 */
#include "serial/failure.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace serial {
namespace {

struct DescribeCase {
  int errnum;
  const char *text;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DescribeCase. It makes a failing row show its errno.
void PrintTo(const DescribeCase &c, std::ostream *os) { *os << c.errnum; }

class Describe : public testing::TestWithParam<DescribeCase> {};

// Only a first letter that begins an ordinary word is lowered: "Remote I/O error" becomes "remote
// I/O error", while a text that starts with an abbreviation, such as "I/O error", stays as it is.
TEST_P(Describe, LowerCasesOrdinaryWordsAndKeepsAbbreviations) {
  EXPECT_EQ(describe(GetParam().errnum), GetParam().text);
}

// The C library's own texts: glibc's, or else musl's (which names itself
// with no macro).
#ifdef __GLIBC__
INSTANTIATE_TEST_SUITE_P(
    Errnos, Describe,
    testing::Values(DescribeCase{ENOENT, "no such file or directory"},
                    DescribeCase{EISDIR, "is a directory"},
                    DescribeCase{ENOTTY, "inappropriate ioctl for device"},
                    DescribeCase{EMFILE, "too many open files"},
                    DescribeCase{ENXIO, "no such device or address"},
                    DescribeCase{EIO, "input/output error"},
                    DescribeCase{EREMOTEIO, "remote I/O error"},
                    DescribeCase{EDOTDOT, "RFS specific error"},
                    DescribeCase{ENAVAIL, "no XENIX semaphores available"},
                    DescribeCase{4242, "unknown error 4242"}));
#else
// An unknown number such as 4242 gets a fixed text here without the number in it, unlike the table
// above.
INSTANTIATE_TEST_SUITE_P(
    Errnos, Describe,
    testing::Values(DescribeCase{ENOENT, "no such file or directory"},
                    DescribeCase{EISDIR, "is a directory"},
                    DescribeCase{ENOTTY, "not a tty"},
                    DescribeCase{EMFILE, "no file descriptors available"},
                    DescribeCase{ENXIO, "no such device or address"},
                    DescribeCase{EIO, "I/O error"},
                    DescribeCase{EREMOTEIO, "remote I/O error"},
                    DescribeCase{4242, "no error information"}));
#endif

struct RenderCase {
  Failure failure;
  const char *text;
};

void PrintTo(const RenderCase &c, std::ostream *os) { *os << c.text; }

class Render : public testing::TestWithParam<RenderCase> {};

// Parts that are absent leave no stray colon: an empty context goes straight from kind to system
// text, an errno of 0 adds no system text, and a failure with no cause renders as its kind alone.
TEST_P(Render, JoinsKindContextAndSystemTextWithColons) {
  EXPECT_EQ(render(GetParam().failure), GetParam().text);
}

// The first row has no prefix at all, since system_failure() yields just the system's words. The
// invalid_port row with ENOTTY shows all three parts: kind, then "error getting term settings",
// then the errno text.
INSTANTIATE_TEST_SUITE_P(
    Failures, Render,
    testing::Values(
        RenderCase{system_failure(ENOENT), "no such file or directory"},
        RenderCase{{Kind::port_busy, {}}, "Serial port busy"},
        RenderCase{{Kind::permission_denied, {}}, "Permission denied"},
        RenderCase{
            {Kind::invalid_port, Cause{"error getting term settings", ENOTTY}},
            "Invalid serial port: error getting term settings: "
            "inappropriate ioctl for device"},
        RenderCase{
            {Kind::invalid_port, Cause{"error opening signaling pipe", EMFILE}},
            "Invalid serial port: error opening signaling pipe: too "
            "many open files"},
        RenderCase{{Kind::write_failed, Cause{{}, EIO}},
                   "error writing to serial port: input/output error"},
        RenderCase{{Kind::write_failed, Cause{"no data written", 0}},
                   "error writing to serial port: no data written"},
        RenderCase{{Kind::drain_failed, Cause{{}, EINTR}},
                   "error draining serial port: interrupted system call"},
        RenderCase{{Kind::close_failed, Cause{{}, EBADF}},
                   "error closing serial port: bad file descriptor"},
        RenderCase{{Kind::invalid_port, {}}, "Invalid serial port"}));

} // namespace
} // namespace serial
