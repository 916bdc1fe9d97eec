#include "spawn.h"

#include <csignal>
#include <map>
#include <system_error>

extern char** environ;

namespace brenvik::e2e {

namespace {

void check(int rc, const std::string& what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

SpawnSetup::SpawnSetup(Lead lead) {
    check(::posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
    if (const int rc = ::posix_spawnattr_init(&attributes_); rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions_);
        check(rc, "posix_spawnattr_init");
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    const short flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                           (lead == Lead::session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP));
    ::posix_spawnattr_setflags(&attributes_, flags);
    ::posix_spawnattr_setpgroup(&attributes_, 0);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setsigdefault(&attributes_, &all);
}

SpawnSetup::~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
}

SpawnSetup& SpawnSetup::open(int fd, const std::filesystem::path& path, int flags) {
    check(::posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0), "addopen " + path.string());
    return *this;
}

SpawnSetup& SpawnSetup::dup2(int from, int to) {
    check(::posix_spawn_file_actions_adddup2(&actions_, from, to), "adddup2");
    return *this;
}

SpawnSetup& SpawnSetup::chdir(const std::filesystem::path& dir) {
    check(::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()), "addchdir " + dir.string());
    return *this;
}

pid_t SpawnSetup::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) const {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = env;
    std::vector<char*> argv = pointers(argv_text);
    std::vector<char*> envp = pointers(env_text);
    pid_t pid = -1;
    check(::posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argv.data(), envp.data()),
          "posix_spawn " + program.string());
    return pid;
}

std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    auto put = [&](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('='));
        if (!vars.count(name)) order.push_back(name);
        vars[name] = entry;
    };
    for (char** e = environ; *e; ++e) put(*e);
    for (const auto& e : extra) put(e);
    std::vector<std::string> out;
    for (const auto& name : order) out.push_back(vars[name]);
    return out;
}

}  // namespace brenvik::e2e
