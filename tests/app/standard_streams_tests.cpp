// Closed standard descriptors at start: each closed one of 0, 1 and 2 gets
// /dev/null, an open one is left as it is. Each case runs in a child process,
// whose descriptors it may close freely.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "app/standard_streams.h"

namespace velomark::app {
namespace {

bool is_dev_null(int fd) {
    struct stat null_stat {};
    struct stat fd_stat {};
    return ::stat("/dev/null", &null_stat) == 0 && ::fstat(fd, &fd_stat) == 0 && S_ISCHR(fd_stat.st_mode) &&
           fd_stat.st_rdev == null_stat.st_rdev;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

TEST(StandardStreams, ClosedOnesGetTheNullDeviceOpenOnesAreKept) {
    // Bit n of `closed`: descriptor n starts closed.
    for (int closed = 0; closed < 8; ++closed) {
        SCOPED_TRACE("closed mask " + std::to_string(closed));
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // Each open descriptor points at a pipe end of its own, so that a
            // kept one can be told from one that was replaced.
            struct stat before[3] {};
            for (int fd = 0; fd <= 2; ++fd) {
                int ends[2];
                if (::pipe(ends) != 0) ::_exit(10);
                ::dup2(ends[fd == 0 ? 0 : 1], fd);
                ::fstat(fd, &before[fd]);
            }
            for (int fd = 0; fd <= 2; ++fd) {
                if (closed & (1 << fd)) ::close(fd);
            }
            open_closed_standard_streams();
            // Nothing else may take a standard descriptor now.
            const int next = ::open("/dev/null", O_RDONLY);
            if (next >= 0 && next <= 2) ::_exit(20);
            for (int fd = 0; fd <= 2; ++fd) {
                if (::fcntl(fd, F_GETFD) == -1) ::_exit(30 + fd);
                if (closed & (1 << fd)) {
                    if (!is_dev_null(fd)) ::_exit(40 + fd);
                    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) ::_exit(50 + fd);
                } else {
                    struct stat now {};
                    ::fstat(fd, &now);
                    if (!same_file(now, before[fd])) ::_exit(60 + fd);
                }
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "20: a later open took a standard descriptor; 30+fd: still closed; "
                                             "40+fd: not /dev/null; 50+fd: not read-write; 60+fd: replaced";
    }
}

}  // namespace
}  // namespace velomark::app
