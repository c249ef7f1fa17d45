#include "system_tests_lock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SystemTestsLock {

namespace {

// The same file the CTest runs lock with flock(1).
const char *const kPath = TWK_SYSTEM_TESTS_LOCK;

// This user's own regular file, mode 0600, as scripts/lib/root-lock.sh makes
// it: a link or anything else there (an older file another user could open)
// is removed and the open tried again.
int openOwnLock()
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = ::open(kPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat opened = {};
        if (fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            opened.st_uid == ::geteuid()) {
            ::fchmod(fd, 0600);
            return fd;
        }
        if (fd < 0 && errno != ELOOP && errno != EACCES)
            return -1;
        if (fd >= 0)
            ::close(fd);
        ::unlink(kPath);
    }
    errno = EEXIST;
    return -1;
}

} // namespace

bool acquire()
{
    const int fd = openOwnLock();
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        std::perror("the system tests' lock");
        return false;
    }
    return true;
}

} // namespace SystemTestsLock
