#pragma once

// Starting a child with posix_spawn, as the end-to-end tests do: what its descriptors become,
// where it runs, what it leads. The spawn file actions and attributes are owned here and
// destroyed with the setup.

#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brenvik::e2e {

// One child's start. It always starts with an empty signal mask and default signal dispositions.
class SpawnSetup {
public:
    enum class Lead {
        process_group,  // a process group of its own (pgid == pid)
        session,        // a new session: the first terminal it opens becomes its controlling one
    };
    explicit SpawnSetup(Lead lead);
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Steps the child takes in this order before the program runs.
    SpawnSetup& open(int fd, const std::filesystem::path& path, int flags);
    SpawnSetup& dup2(int from, int to);
    SpawnSetup& chdir(const std::filesystem::path& dir);

    // Starts `program` with `args` (argv[1..]) and `env` ("NAME=value" each), no shell. Returns its
    // pid. Throws std::system_error naming the program if it can't.
    pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env) const;

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// The test's environment with `extra` ("NAME=value") set over it.
std::vector<std::string> environment(const std::vector<std::string>& extra = {});

}  // namespace brenvik::e2e
