#pragma once

// For tests: a body run in a child process with a small file system of its own mounted over a
// directory, in a mount namespace of its own, so that nothing outside sees it and it goes with
// the child.

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvik::os::testing {

// Runs `body` in a child with a file system of `type` ("tmpfs", "ramfs") mounted at `dir` with
// `options` ("size=1m"). Returns what the body returned: empty when all went as it should, else
// what went wrong. Absent where no such file system can be mounted (not root, no namespaces):
// the test is then skipped.
inline std::optional<std::string> on_own_disk(const std::string& dir, const char* type, const char* options,
                                              const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe: " + std::string(std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) return "fork: " + std::string(std::strerror(errno));
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(type, dir.c_str(), type, 0, options) != 0) {
            ::_exit(77);
        }
        std::string said;
        try {
            said = body();
        } catch (const std::exception& e) {
            said = std::string("threw: ") + e.what();
        }
        for (std::size_t done = 0; done < said.size();) {
            const ssize_t n = ::write(pipe_fds[1], said.data() + done, said.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child died: status " + std::to_string(status);
    return said;
}

}  // namespace brenvik::os::testing
