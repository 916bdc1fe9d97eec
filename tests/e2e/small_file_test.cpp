// A file whose whole body arrives in one piece is written to an unnamed file and linked in place:
// no partial file, mark or lock file is made for it, so nothing of it is ever seen half-written
// and a killed run leaves nothing behind. These attack that path from outside.

#include "file_modes.h"
#include "site.h"

#include <map>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvik::e2e {
namespace {

class SmallFile : public DrsRun {};

// The names made in a directory while it is watched (created or moved in), read once the run ended.
class NamesMade {
public:
    explicit NamesMade(const fs::path& directory) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            throw std::runtime_error("inotify on " + directory.string());
        }
    }
    ~NamesMade() { ::close(fd_); }
    NamesMade(const NamesMade&) = delete;
    NamesMade& operator=(const NamesMade&) = delete;

    std::set<std::string> names() const {
        std::set<std::string> made;
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0) made.insert(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return made;
    }

private:
    int fd_;
};

// Replacing a file that is there goes through names a later run knows as its own (the partial
// file and its mark), never through a name no run would ever remove: a worker stopped between two
// steps (Ctrl-C, the main process killed) leaves nothing that stays in the tree for good.
TEST_F(SmallFile, AFileThatIsThereIsReplacedOnlyThroughNamesALaterRunKnows) {
    const fs::path dir = output() / "s";
    fs::create_directories(dir);
    install.write_file(dir / "r.txt", "an older file");
    const Row r = row(add("r", "r.txt", "/s/r.txt", "the fresh file"));
    const NamesMade watch(dir);
    const Result result = run({r}, {"--checksum"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "r.txt"), "the fresh file");
    for (const std::string& name : watch.names()) {
        const bool known = name == "r.txt" || name.starts_with("r.txt.part") || name == ".brenvik.lock" ||
                           name.starts_with(".brenvik.mark.");
        EXPECT_TRUE(known) << name;
    }
    EXPECT_EQ(tree(dir), std::set<std::string>{"r.txt"});
}

// Whatever is at the target (nothing, a file of ours, another user's or a read-only one, a link
// to a file outside or a dangling one) is replaced by the fresh file, never followed; a file
// planted at a name like the program's temporary names stays; nothing else is left in the
// directory.
TEST_F(SmallFile, WhateverIsAtTheTargetIsReplacedNeverFollowedAndNothingElseIsLeft) {
    const fs::path outside = install.root() / "outside";
    fs::create_directories(outside);
    install.write_file(outside / "victim", "the victim must stay");
    struct Case {
        const char* id;
        std::function<void(const fs::path& target)> plant;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}},
        {"ours", [this](const fs::path& t) { install.write_file(t, "an older file"); }},
        {"anothers",
         [this](const fs::path& t) {
             install.write_file(t, "another user's");
             ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0);
         }},
        {"read-only",
         [this](const fs::path& t) {
             install.write_file(t, "read only");
             fs::permissions(t, fs::perms::owner_read);
         }},
        {"link", [&](const fs::path& t) { fs::create_symlink(outside / "victim", t); }},
        {"dangling", [&](const fs::path& t) { fs::create_symlink(outside / "made-here", t); }},
    };
    const fs::path dir = output() / "s";
    fs::create_directories(dir);
    install.write_file(dir / ".brenvik-0000000000000000.new", "planted");
    std::vector<Row> rows;
    std::set<std::string> expected{".brenvik-0000000000000000.new"};
    for (const Case& c : cases) {
        const std::string name = std::string(c.id) + ".txt";
        c.plant(dir / name);
        rows.push_back(row(add(c.id, name, "/s/" + name, "fresh " + std::string(c.id))));
        expected.insert(name);
    }
    const Result result = run(rows, {"--checksum"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(outside / "victim"), "the victim must stay");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made-here")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const fs::path target = dir / (std::string(c.id) + ".txt");
        EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
        EXPECT_EQ(fs::hard_link_count(target), 1u);
        EXPECT_EQ(read_file(target), "fresh " + std::string(c.id));
    }
    EXPECT_EQ(read_file(dir / ".brenvik-0000000000000000.new"), "planted");
    EXPECT_EQ(tree(dir), expected);
}

// The file put in place has the mode a new file gets under the run's umask.
TEST_F(SmallFile, TheFileGetsTheModeTheUmaskGivesANewFile) {
    const FileSpec file = add("m", "m.txt", "/s/m.txt", "mode");
    for (const auto& [mask, mode] : std::map<mode_t, mode_t>{{022, 0644}, {077, 0600}, {002, 0664}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(output());
        const UmaskFor umask(mask);
        const Result result = run({row(file)});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(mode_of(local(file)), mode);
        EXPECT_EQ(tree(output() / "s"), std::set<std::string>{"m.txt"});
    }
}

// kill -9 while the body is under way (its whole body sent, the reply never ended) leaves nothing
// in the tree, and the rerun puts the file in place byte for byte, leaving nothing else.
TEST_F(SmallFile, AKillDuringTheDownloadLeavesNothingAndTheRerunIsByteExact) {
    const std::string body = "the whole small body";
    const FileSpec file = add("k", "k.txt", "/s/k.txt", body);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    Fault held = Fault::raw_reply(Route::file, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                   std::string(size) + "\r\n" + body + "\r\n");
    held.id = "k";
    held.times = 1;
    portal.add_fault(held);

    Process cli = install.start(args({row(file)}));
    ASSERT_TRUE(eventually([&] { return !downloads("k").empty(); }));
    cli.signal_group(SIGKILL);
    (void)cli.wait();
    EXPECT_EQ(tree(output()), std::set<std::string>{"s"});

    const Result rerun = run({row(file)}, {"--checksum"});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(read_file(local(file)), body);
    EXPECT_EQ(tree(output()), (std::set<std::string>{"s", "s/k.txt"}));
}

}  // namespace
}  // namespace brenvik::e2e
